#pragma once
// Listing a folder can fail part-way (an I/O error, a folder gone stale).
// While a FailingListing lives, reading the entries of its folder fails with
// EIO once `entries` of them have been read ("." and ".." count). Linking
// this in puts a definition of readdir in the test program, so every folder
// walk of the process reads through it, the standard library's included.

#include <filesystem>

namespace zu_testing {

class FailingListing {
 public:
  FailingListing(const std::filesystem::path& folder, int entries);
  ~FailingListing();
  FailingListing(const FailingListing&) = delete;
  FailingListing& operator=(const FailingListing&) = delete;
};

}  // namespace zu_testing
