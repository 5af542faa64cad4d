#pragma once
// The pairing store's document in the credential store: cut into chunks of
// 1200 characters (never splitting a character), chunk i the secret of the
// credential "{user}.zu-key:printer-pair#{i}". The document is the chunks
// joined in number order up to the first missing number. A shorter document
// deletes the chunks it no longer needs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "printer_pair/credential_store.hpp"
#include "zu/expected.hpp"

namespace printer_pair::credentials {

inline constexpr std::string_view kService = "zu-key:printer-pair";
inline constexpr std::size_t kChunkChars = 1200;

// The credential of chunk i, or why no credential can be named so.
zu::Expected<CredentialEntry, std::string> entry(std::size_t i);

// The text in chunks of at most kChunkChars characters; none for "".
std::vector<std::string> chunks(std::string_view text);

// The stored document; "" when chunk 0 is missing.
zu::Expected<std::string, std::string> load(CredentialStore& store);

// Replaces the stored document. Chunks written before a failure stay.
zu::Expected<void, std::string> save(CredentialStore& store, std::string_view text);

}  // namespace printer_pair::credentials
