#pragma once
// The error value shared by both programs: a message and the chain of causes
// behind it, nearest first. Formatting an error into another message uses its
// message only, never the causes.

#include <string>
#include <vector>

namespace zu {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The failed system call's text, "strerror text (os error N)".
  static Error from_errno(int err);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // A new layer: `context` becomes the message, this error the first cause.
  Error context(std::string context) const&;
  Error context(std::string context) &&;

  // Set when the error came from a failed system call; 0 otherwise.
  int os_code() const { return os_code_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int os_code_ = 0;
};

// "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace zu
