#pragma once
// Faces: the web frontends listed in faces.toml, read again on every use so an
// edited file takes effect at the next command.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace bramble_native {

// HOME, or the empty path when it is unset or not valid text.
std::filesystem::path home_dir();

// Where faces.toml is: BRAMBLE_FACES when set, else the first existing of
// ~/.config/bramble/faces.toml, ~/dev/bramble-native/faces.toml and
// <resource folder>/faces.toml, else the second of those.
std::filesystem::path faces_file();

// The folder of faces.toml, where the API descriptors (wire/) are for cell
// calls and the export alike; HOME when that path names no folder (a bare
// file name, or a root).
std::filesystem::path faces_folder();

// The array under `face`, each element the face's whole table as JSON (empty
// when the key is missing or not an array).
zu::Expected<zu_json::Value, std::string> faces_toml();

// The first face whose "name" is exactly `name`.
zu::Expected<zu_json::Value, std::string> face(std::string_view name);

// A copy of `tmpl` in which every string beginning with "$" is replaced by the
// argument it names (null when absent).
zu_json::Value fill(const zu_json::Value& tmpl, const zu_json::Value& args);

// "~/x" becomes HOME joined with "x"; every other text is taken as it is.
std::filesystem::path expand(std::string_view text);

// True when `path` is `folder` or lies below it (both canonical).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// A face's own files are pages, styles and scripts.
inline constexpr std::size_t kMaxFaceFile = 64u << 20;

// The text of one file of a face's frontend folder, if it holds at most
// `most` bytes. A link may lead to another file of the folder, never out.
zu::Expected<std::string, std::string> face_file(std::string_view face_name, std::string_view path,
                                                 std::size_t most = kMaxFaceFile);

// The same for a face whose table `entry` (from faces_toml) is at hand,
// without reading faces.toml again.
zu::Expected<std::string, std::string> face_file_of(const zu_json::Value& entry, std::string_view face_name,
                                                    std::string_view path, std::size_t most = kMaxFaceFile);

// TOML text to JSON (tables become objects sorted by key). Exposed for tests.
zu::Expected<zu_json::Value, std::string> toml_to_json(std::string_view text, const std::string& source_name);

}  // namespace bramble_native
