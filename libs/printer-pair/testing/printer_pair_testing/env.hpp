/*
 * The constructor saves the variable's present value before changing it, and the destructor
 * restores that value, or unsets the variable when there was none.
 */
#pragma once
// Sets or clears an environment variable for the life of the object.

#include <cstdlib>
#include <optional>
#include <string>

namespace printer_pair_testing {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // Null unsets the variable, while an empty string leaves it set but empty.
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  EnvVar(const char* name, const std::string& value) : EnvVar(name, value.c_str()) {}
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace printer_pair_testing
