/*
 * Moves raw bytes between files and strings and turns log text back into Rows, usually by passing
 * what slurp reads to lines_of and one of its lines to parse.
 */
#pragma once
// Small file helpers shared by the audit log's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zu_gate/audit.hpp"

namespace zu_gate::audit::testing {

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const std::filesystem::path& path, std::string_view text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | std::ios::out | mode);
  out << text;
}

// A final line feed adds no empty line, so the result does not show whether the text ended with
// one.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

inline Row row_with(std::string detail) {
  return call_row({"caller", "grant", "api.x", "Op", "ability:api.x:*", true, std::move(detail), 5});
}

inline Row parse(const std::string& line) {
  auto row = row_from_json(line);
  EXPECT_TRUE(row.has_value()) << line;
  return row.value_or(Row{});
}

}  // namespace zu_gate::audit::testing
