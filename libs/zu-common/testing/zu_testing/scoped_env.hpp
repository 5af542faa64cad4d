#pragma once
// Sets or removes environment variables for one scope and puts the old
// values back afterwards. The variables are process-wide: tests that use it
// run the code that reads them on the test's own thread.

#include <cstddef>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace zu_testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable: set to `value`, or removed when it is none.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  // A null pointer would be taken for a text; std::nullopt removes.
  ScopedEnv(const std::string& name, std::nullptr_t) = delete;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }
  // Sets the variable, or removes it when `value` is none.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    return *this;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zu_testing
