#pragma once
// The static browser build: the shell files, faces.json, the API descriptors
// and every face's own files written into one folder that any static web
// host can serve.

#include <filesystem>
#include <span>
#include <string>

#include "zu/expected.hpp"
#include "zu_embed/embedded_file.hpp"

namespace bramble_native::export_web {

// Writes the build into the folder named on the command line and prints the
// summary line; answers the error text otherwise. `shell_files` are written
// when the faces folder has no `frontend` folder of its own.
zu::Expected<void, std::string> run(const std::string& out_name,
                                    std::span<const zu_embed::EmbeddedFile> shell_files);

// Copies the folder `from` into `to` (created with its parents); answers the
// number of files copied. Links are followed only while they stay inside the
// folder being copied, and no folder is entered twice on one path, so the
// copy always ends. Nothing is written through a link: a file's link in the
// copy is replaced by the file, a folder's link below `out` (the export's
// output folder, which holds `to`) fails the copy.
zu::Expected<std::size_t, std::string> copy_dir(const std::filesystem::path& from, const std::filesystem::path& to,
                                                const std::filesystem::path& out);

// True for a face name that can be one folder name: not empty, no "/", "\"
// or NUL, and not "." or "..".
bool is_plain_folder_name(const std::string& name);

}  // namespace bramble_native::export_web
