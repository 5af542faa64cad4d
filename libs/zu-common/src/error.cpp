/*
 * Builds error values from errno numbers and wraps them in further context, keeping earlier
 * messages as a list of causes.
 */
#include "zu/error.hpp"

#include <cstring>

namespace zu {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Error Error::from_errno(int err) {
  Error e(os_error_text(err));
  e.os_code_ = err;
  return e;
}

Error Error::context(std::string context) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(context));
}

// Causes run from newest to oldest: message "b" with cause "a", given context "c", becomes "c"
// with causes "b", "a".
Error Error::context(std::string context) && {
  Error outer(std::move(context));
  outer.causes_.reserve(causes_.size() + 1);
  outer.causes_.push_back(std::move(message_));
  for (auto& c : causes_) outer.causes_.push_back(std::move(c));
  return outer;
}

}  // namespace zu
