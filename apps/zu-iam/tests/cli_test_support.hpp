#pragma once
// Helpers shared by the command-line tests.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "zu_iam/main/cli.hpp"

namespace zu_iam::main::testing {

// "grant --to X" -> {"zu-iam", "grant", "--to", "X"}. Words are split at
// single spaces; tests that need empty or spaced words build the list.
inline std::vector<std::string> argv_of(const std::string& line) {
  std::vector<std::string> out{"zu-iam"};
  std::istringstream in(line);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

inline std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 1; i < argv.size(); ++i) out += (i > 1 ? " " : "") + argv[i];
  return out;
}

}  // namespace zu_iam::main::testing
