#pragma once
// Loading an API descriptor for a dynamic cell call: the file
// wire/<api>.json in the folder of faces.toml, read afresh for every call
// (its layout is in codec.hpp), and the schema numbers it and the page
// give as text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "bramble_native/call_error.hpp"
#include "bramble_native/dynwire/codec.hpp"
#include "zu/expected.hpp"

namespace bramble_native::dynwire {

// A schema number: every leading "0x" removed (repeatedly), then one
// optional "+", then one or more hexadecimal digits within 64 bits. Fails
// with "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type".
zu::Expected<std::uint64_t, std::string> schema_number(std::string_view text);

// "0x" and 16 lower-case hexadecimal digits.
std::string schema_hex(std::uint64_t schema);

// The descriptor file of `api`: wire/<api>.json in the folder of faces.toml
// (HOME when that path has no folder). An `api` that is not one plain file
// name (empty, ".", "..", or holding "/", "\" or NUL) is refused.
zu::Expected<std::filesystem::path, CallError> descriptor_path(std::string_view api);

// Reads wire/<api>.json afresh and checks its "api", "version" and "schema".
// Every failure is of kind Descriptor.
zu::Expected<Api, CallError> load_api(std::string_view api);

}  // namespace bramble_native::dynwire
