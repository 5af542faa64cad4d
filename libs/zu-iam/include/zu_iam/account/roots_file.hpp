#pragma once
// The plain-text accepted-roots file `roots` in the data directory, which the
// local node loads:
//
//   # Accepted root keys the node trusts (zu_node::load_accepted_roots).
//   # One 64-hex node id per line; `#` starts a comment.
//   <64 lower-case hex>  # <label>
//   <64 lower-case hex>
//
// Lines end with a line feed. Reading takes the text before the first '#' of
// each line, trimmed, when it is exactly 64 hex digits of either case; a
// byte-order mark at the start of the file is passed over.
//
// The node may split lines at more than a line feed, so a label must never
// bring a line break of its own: labels are written with every control
// character and line separator escaped as \u{..}, and a line that holds one
// (a carriage return ending the line apart) is passed over when read, key
// and all, since it is not a line this program wrote. read_checked refuses
// a file with such a line whose text before its '#' is a key: the node may
// trust that key, and a rewrite from what was read would drop it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_iam::roots_file {

inline constexpr std::string_view kFileName = "roots";
inline constexpr std::string_view kHeader =
    "# Accepted root keys the node trusts (zu_node::load_accepted_roots).\n"
    "# One 64-hex node id per line; `#` starts a comment.\n";

struct Root {
  std::string key;
  std::optional<std::string> label;
};

// The keys of `folder`/roots in lower case, in file order, duplicates kept.
// A missing, unreadable, oversized or non-UTF-8 file gives none.
std::vector<std::string> read(const std::filesystem::path& folder);

// The same keys, but only a missing file gives none: a file that is there
// and cannot be read (no access, a folder, not a regular file, a link to a
// missing file, oversized, not UTF-8, a key on a line passed over) is an
// error with the cause, since it may list keys.
zu::Expected<std::vector<std::string>, zu::Error> read_checked(const std::filesystem::path& folder);

// Rewrites `folder`/roots atomically with the header and one line per root;
// a key that is not 64 hex digits is left out.
zu::Expected<void, zu::Error> write(const std::filesystem::path& folder, const std::vector<Root>& roots);

// The file's text for these roots.
std::string render(const std::vector<Root>& roots);

}  // namespace zu_iam::roots_file
