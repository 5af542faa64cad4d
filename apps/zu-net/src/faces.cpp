/*
 * Finds faces.toml, turns it into JSON values and answers from them: the list of faces, one face
 * by name, or the text of a file in a face's folder. faces_file picks the path, toml_to_json
 * converts the text, and face and face_file build on faces_toml. No parsed result is kept between
 * calls, so each lookup reads the file again and sees the latest edit. Failures come back as texts
 * for the caller to show or pass on.
 */
#include "bramble_native/faces.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include "zu/tomlpp.hpp"

#include "bramble_native/resource_dir.hpp"
#include "zu/bytes.hpp"
#include "zu/env.hpp"
#include "zu/error.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu/toml.hpp"
#include "zu_json/value.hpp"

namespace bramble_native {
namespace fs = std::filesystem;
using zu_json::Value;

namespace {

// faces.toml is a small hand-written file; its limit (like kMaxFaceFile) only
// guards against reading something huge (the TOML reader's bounds on key
// parts and nesting are zu::TomlLimits').
constexpr std::size_t kMaxFacesToml = 16u << 20;

// Declared ahead because tables and nodes convert each other in turn.
zu::Expected<Value, std::string> node_to_json(const toml::node& node);

// The first value without a JSON form ends the whole conversion with its error; no partial object
// is returned.
zu::Expected<Value, std::string> table_to_json(const toml::table& table) {
  zu::Expected<Value, std::string> out = Value::object();
  for (const auto& [key, value] : table) {
    auto converted = node_to_json(value);
    if (!converted) return converted;
    (*out)[key.str()] = std::move(*converted);
  }
  return out;
}

template <class T>
std::string toml_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

zu::Expected<Value, std::string> node_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) return table_to_json(*table);
  if (const auto* array = node.as_array()) {
    zu_json::Array list;
    list.reserve(array->size());
    for (const auto& element : *array) {
      auto converted = node_to_json(element);
      if (!converted) return converted;
      list.push_back(std::move(*converted));
    }
    return Value(std::move(list));
  }
  if (const auto* text = node.as_string()) return Value(text->get());
  if (const auto* integer = node.as_integer()) return Value(integer->get());
  if (const auto* number = node.as_floating_point()) {
    // TOML allows inf and nan, which JSON cannot write, so they are refused here by name.
    if (!std::isfinite(number->get())) {
      return zu::unexpected("the number " + toml_text(*number) + " has no JSON form");
    }
    return Value(number->get());
  }
  if (const auto* flag = node.as_boolean()) return Value(flag->get());
  // Dates and times keep their TOML text; no key of faces.toml uses them.
  if (const auto* date = node.as_date()) return Value(toml_text(date->get()));
  if (const auto* time = node.as_time()) return Value(toml_text(time->get()));
  if (const auto* date_time = node.as_date_time()) return Value(toml_text(date_time->get()));
  return zu::unexpected(std::string("a TOML value of an unknown kind has no JSON form"));
}

std::string read_error(const fs::path& path, const zu::Error& error) {
  return path.string() + ": " + error.message();
}

}  // namespace

// Without HOME this is an empty path, and anything joined to it is then relative to the working
// directory.
fs::path home_dir() {
  auto home = zu::env_var("HOME");
  return home ? fs::path(*home) : fs::path();
}

namespace {

// Anything at the path counts, a broken link or a loop of links too, and so
// does a path that cannot be looked at: its read then names the error,
// instead of another candidate's faces passing for these.
bool is_there(const fs::path& path) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (!ec) return type != fs::file_type::not_found;
  // A missing file may be reported by an error code as well as by its type. Only the two codes
  // that mean there is no such path count as missing; others, such as a denied permission, count
  // as there.
  return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
}

}  // namespace

// BRAMBLE_FACES wins without a look at whether its file exists. Otherwise the first candidate
// present is taken: config, dev, then the resource folder. With none present the dev path is
// returned, so a later read fails with that name.
fs::path faces_file() {
  if (auto configured = zu::env_var("BRAMBLE_FACES")) return fs::path(*configured);
  const fs::path home = home_dir();
  const fs::path config = home / ".config/bramble/faces.toml";
  const fs::path dev = home / "dev/bramble-native/faces.toml";
  if (is_there(config)) return config;
  if (is_there(dev)) return dev;
  if (auto resources = resource_dir()) {
    fs::path beside = *resources / "faces.toml";
    if (is_there(beside)) return beside;
  }
  return dev;
}

// A bare name such as "faces.toml" has no parent, and the root is its own parent; both give the
// home folder instead.
fs::path faces_folder() {
  const fs::path file = faces_file();
  if (!file.has_parent_path() || file == file.root_path()) return home_dir();
  return file.parent_path();
}

// source_name appears only in the error text; nothing is opened under it.
zu::Expected<Value, std::string> toml_to_json(std::string_view text, const std::string& source_name) {
  auto document = zu::parse_toml(text, zu::TomlLimits{.max_bytes = kMaxFacesToml});
  if (!document) {
    const zu::TomlError& error = document.error();
    std::string message = source_name + ": " + error.message;
    if (error.at) {
      message += " at line " + std::to_string(error.at->line) + ", column " + std::to_string(error.at->column);
    }
    return zu::unexpected(std::move(message));
  }
  return table_to_json(**document);
}

zu::Expected<Value, std::string> faces_toml() {
  const fs::path path = faces_file();
  auto bytes = zu::read_file(path, kMaxFacesToml);
  if (!bytes) return zu::unexpected(read_error(path, bytes.error()));
  auto document = toml_to_json(zu::as_text(*bytes), path.string());
  if (!document) return document;
  // Not null: table_to_json starts from an object and only adds members to it.
  auto* object = document->if_object();
  auto it = object->find("face");
  // A missing "face" key, or one that is not a list, means no faces rather than an error. A
  // successful result is therefore an array, and callers dereference if_array() without a check.
  if (it == object->end() || !it->second.is_array()) return Value::array();
  return std::move(it->second);
}

// Entries without a text name are passed over, and where two share a name the first one wins.
zu::Expected<Value, std::string> face(std::string_view name) {
  auto faces = faces_toml();
  if (!faces) return faces;
  for (auto& entry : *faces->if_array()) {
    const std::string* entry_name = entry.member("name").if_string();
    if (entry_name != nullptr && *entry_name == name) return std::move(entry);
  }
  return zu::unexpected("no face " + std::string(name) + " in " + faces_file().string());
}

// Builds a copy of the template in which a text starting with "$" is replaced whole by the
// argument of that name, whatever its kind. With args {"id": 7}, {"id": "$id", "n": 2} becomes
// {"id": 7, "n": 2}. A "$" further inside a text is left alone, and values put in are not filled
// again.
Value fill(const Value& tmpl, const Value& args) {
  if (const std::string* text = tmpl.if_string()) {
    if (text->empty() || text->front() != '$') return tmpl;
    return args.member(std::string_view(*text).substr(1));
  }
  if (const auto* array = tmpl.if_array()) {
    zu_json::Array list;
    list.reserve(array->size());
    for (const auto& element : *array) list.push_back(fill(element, args));
    return Value(std::move(list));
  }
  if (const auto* object = tmpl.if_object()) {
    zu_json::Object filled;
    for (const auto& [key, value] : *object) filled.emplace_hint(filled.end(), key, fill(value, args));
    return Value(std::move(filled));
  }
  return tmpl;
}

// Only a leading "~/" is expanded; "~" alone or "~name/x" stays as written.
fs::path expand(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "~/") return home_dir() / fs::path(text.substr(2));
  return fs::path(text);
}

// Compares whole path parts, so "/a/bc" is not within "/a/b", while a folder is within itself.
// Nothing is resolved here: pass canonical paths, or links and ".." parts mislead the result. A
// trailing slash on the folder adds an empty last part that "/a/b" would not match.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

namespace {

// A check on the text alone, before any disk access. It refuses ".." anywhere, even in a name like
// "a..b.js". Absolute paths must be refused because joining one to a folder drops the folder.
bool leaves_the_folder(std::string_view path) {
  return path.find("..") != std::string_view::npos || fs::path(path).is_absolute() ||
         (!path.empty() && path.front() == '/');
}

const char* const kLeavesTheFolder = "path may not leave the face's folder";

}  // namespace

zu::Expected<std::string, std::string> face_file(std::string_view face_name, std::string_view path,
                                                 std::size_t most) {
  if (leaves_the_folder(path)) return zu::unexpected(std::string(kLeavesTheFolder));
  auto entry = face(face_name);
  if (!entry) return zu::unexpected(std::move(entry).error());
  return face_file_of(*entry, face_name, path, most);
}

// Repeats the path check because it can be called directly with an entry already at hand, without
// face_file.
zu::Expected<std::string, std::string> face_file_of(const Value& entry, std::string_view face_name,
                                                    std::string_view path, std::size_t most) {
  if (leaves_the_folder(path)) return zu::unexpected(std::string(kLeavesTheFolder));
  const std::string* frontend = entry.member("frontend").if_string();
  if (frontend == nullptr) return zu::unexpected(std::string("face has no frontend"));
  fs::path folder = expand(*frontend);
  std::error_code ec;
  // When the configured folder is not there, the face's folder among the resources is tried. The
  // entry still needs a "frontend" text to get this far.
  if (!fs::is_directory(folder, ec)) {
    if (auto resources = resource_dir()) folder = *resources / "faces" / fs::path(face_name);
  }
  // Errors name the file as face and path, such as "notes/app.js", not by its place on disk.
  const std::string where = std::string(face_name) + "/" + std::string(path);
  // The page may read its folder only: a link among the face's files that
  // leads out would hand it any file of the user's. A path that cannot be
  // resolved (missing, or a real path past the system's limit, which opening
  // would still follow) is not read.
  const fs::path root = fs::canonical(folder, ec);
  // If the root did not resolve, the second lookup is skipped, since it would overwrite the first
  // error in ec.
  const fs::path file = ec ? fs::path() : fs::canonical(folder / fs::path(path), ec);
  if (ec) return zu::unexpected(where + ": " + zu::os_error_text(ec.value()));
  if (!lies_within(file, root)) return zu::unexpected(where + ": a link leads out of the face's folder");
  // Opens the resolved path, the one just compared with the root, and passes on the caller's size
  // limit.
  auto bytes = zu::read_file(file, most);
  if (!bytes) return zu::unexpected(where + ": " + bytes.error().message());
  std::string text(zu::as_text(*bytes));
  if (!zu::is_valid_utf8(text)) return zu::unexpected(where + ": the file is not UTF-8 text");
  return text;
}

}  // namespace bramble_native
