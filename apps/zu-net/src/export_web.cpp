#include "bramble_native/export_web.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "bramble_native/faces.hpp"
#include "zu/error.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu/unique_fd.hpp"
#include "zu_json/json.hpp"

namespace bramble_native::export_web {
namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? zu::os_error_text(ec.value())
             : ec.message();
}

// Written beside the target and renamed over it: a link already at the
// target's name is replaced, never written through.
zu::Expected<void, std::string> write_bytes(const fs::path& path, std::string_view bytes) {
  if (auto written = zu::replace_file(path, zu::as_bytes(bytes), 0644); !written) {
    return zu::unexpected(written.error().message());
  }
  return {};
}

// Creates `folder` (and its missing parents) for the export's output. Only
// the output folder itself may be a link; a link found below it is refused
// before anything is created through it, or the export would write wherever
// that link points.
zu::Expected<void, std::string> make_output_folder(const fs::path& out, const fs::path& folder) {
  if (auto made = zu::create_dirs(out); !made) return zu::unexpected(out.string() + ": " + made.error().message());
  fs::path at = out;
  for (const fs::path& part : folder.lexically_relative(out)) {
    if (part == "." || part.empty()) continue;
    at /= part;
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::symlink) {
      return zu::unexpected(at.string() + ": is a link in the output folder; the export writes nothing through links");
    }
    if (type == fs::file_type::directory) continue;
    if (auto made = zu::create_dirs(at); !made) return zu::unexpected(at.string() + ": " + made.error().message());
  }
  return {};
}

// Copies one file's bytes as a new file at `target` (see write_bytes).
zu::Expected<void, std::string> copy_one_file(const fs::path& source, const fs::path& target) {
  auto bytes = zu::read_file(source);
  if (!bytes) return zu::unexpected(source.string() + ": " + bytes.error().message());
  if (auto written = write_bytes(target, zu::as_text(*bytes)); !written) {
    return zu::unexpected(target.string() + ": " + written.error());
  }
  return {};
}

// What one copy_dir call keeps while it walks.
struct Walk {
  fs::path root;                 // canonical source folder: links may not lead out of it
  fs::path out;                  // the export's output folder, as given
  fs::path target_root;          // canonical target folder: never copied into itself
  std::vector<fs::path> open;    // canonical folders on the current path, to stop loops
  std::size_t files = 0;
};

// A face's file names are anyone's: their control characters go out as escapes.
void skip_note(const fs::path& path, const char* why) {
  std::cerr << "export-web: skipped " << zu::escape_label(path.string()) << ": " << why << std::endl;
}

zu::Expected<void, std::string> copy_folder(const fs::path& from, const fs::path& to, Walk& walk) {
  if (auto made = make_output_folder(walk.out, to); !made) return made;
  std::error_code ec;
  fs::directory_iterator entries(from, ec);
  if (ec) return zu::unexpected(from.string() + ": " + error_text(ec));
  const fs::path here = fs::canonical(from, ec);
  if (ec) return zu::unexpected(from.string() + ": " + error_text(ec));
  walk.open.push_back(here);

  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return zu::unexpected(error_text(ec));
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const bool is_link = it->is_symlink(ec);
    if (ec) return zu::unexpected(error_text(ec));
    bool is_folder = false;
    if (is_link) {
      fs::path resolved = fs::canonical(source, ec);
      if (ec) return zu::unexpected(source.string() + ": " + error_text(ec));
      if (!lies_within(resolved, walk.root)) {
        skip_note(source, "the link leads out of the folder being copied");
        continue;
      }
      is_folder = fs::is_directory(resolved, ec);
    } else {
      is_folder = it->is_directory(ec);
    }
    if (ec) return zu::unexpected(error_text(ec));

    if (is_folder) {
      const fs::path real = fs::canonical(source, ec);
      if (ec) return zu::unexpected(source.string() + ": " + error_text(ec));
      if (std::find(walk.open.begin(), walk.open.end(), real) != walk.open.end()) {
        skip_note(source, "the link leads back into a folder being copied");
        continue;
      }
      if (lies_within(walk.target_root, real)) {
        skip_note(source, "the output folder lies inside it");
        continue;
      }
      if (auto copied = copy_folder(source, target, walk); !copied) return copied;
      continue;
    }
    if (auto copied = copy_one_file(source, target); !copied) return copied;
    ++walk.files;
  }
  // A listing that fails part-way ends the loop like the last entry would.
  if (ec) return zu::unexpected(from.string() + ": " + error_text(ec));
  walk.open.pop_back();
  return {};
}

zu::Expected<std::size_t, std::string> write_shell_files(const fs::path& out,
                                                         std::span<const zu_embed::EmbeddedFile> files) {
  std::size_t count = 0;
  for (const auto& file : files) {
    std::string_view key = file.key;
    while (!key.empty() && key.front() == '/') key.remove_prefix(1);
    if (key.find("..") != std::string_view::npos) continue;
    if (file.bytes.data() == nullptr) return zu::unexpected("asset " + std::string(file.key) + ": unreadable");
    const fs::path target = out / fs::path(key);
    if (auto made = make_output_folder(out, target.parent_path()); !made) return zu::unexpected(made.error());
    const std::string_view bytes(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    if (auto written = write_bytes(target, bytes); !written) {
      return zu::unexpected(target.string() + ": " + written.error());
    }
    ++count;
  }
  return count;
}

}  // namespace

bool is_plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

zu::Expected<std::size_t, std::string> copy_dir(const fs::path& from, const fs::path& to, const fs::path& out) {
  if (auto made = make_output_folder(out, to); !made) return zu::unexpected(made.error());
  std::error_code ec;
  Walk walk;
  walk.out = out;
  walk.root = fs::canonical(from, ec);
  if (ec) return zu::unexpected(from.string() + ": " + error_text(ec));
  walk.target_root = fs::canonical(to, ec);
  if (ec) return zu::unexpected(to.string() + ": " + error_text(ec));
  if (auto copied = copy_folder(from, to, walk); !copied) return zu::unexpected(copied.error());
  return walk.files;
}

zu::Expected<void, std::string> run(const std::string& out_name, std::span<const zu_embed::EmbeddedFile> shell_files) {
  const fs::path out(out_name);
  const fs::path base = faces_folder();
  std::size_t files = 0;
  std::error_code ec;

  if (fs::is_directory(base / "frontend", ec)) {
    auto copied = copy_dir(base / "frontend", out, out);
    if (!copied) return zu::unexpected(copied.error());
    files += *copied;
  } else {
    auto written = write_shell_files(out, shell_files);
    if (!written) return zu::unexpected(written.error());
    files += *written;
  }

  auto wire = copy_dir(base / "wire", out / "wire", out);
  if (!wire) return zu::unexpected(wire.error());
  files += *wire;

  auto faces = faces_toml();
  if (!faces) return zu::unexpected(faces.error());

  for (const auto& entry : *faces->if_array()) {
    const std::string* frontend = entry.member("frontend").if_string();
    if (frontend == nullptr) continue;
    const std::string* name = entry.member("name").if_string();
    const std::string folder = name != nullptr ? *name : "face";
    if (!is_plain_folder_name(folder)) {
      return zu::unexpected("face name \"" + folder + "\" is not a plain folder name");
    }
    fs::path source = expand(*frontend);
    if (!fs::is_directory(source, ec)) source = base / "faces" / folder;
    auto copied = copy_dir(source, out / "faces" / folder, out);
    if (!copied) return zu::unexpected(copied.error());
    files += *copied;
  }

  const std::string listing = zu_json::to_pretty(*faces);
  if (auto written = write_bytes(out / "faces.json", listing); !written) {
    return zu::unexpected(written.error());
  }
  files += 1;

  // The summary is the export's report: one that cannot be written (a full
  // disk, a closed pipe) fails the export rather than pass for a success.
  const std::string summary =
      out_name + ": " + std::to_string(files) + " files, " + std::to_string(faces->size()) + " faces\n";
  if (auto printed = zu::write_all(STDOUT_FILENO, summary); !printed) {
    return zu::unexpected("standard output: " + printed.error().message());
  }
  return {};
}

}  // namespace bramble_native::export_web
