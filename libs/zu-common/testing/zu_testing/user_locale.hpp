#pragma once
// A user's locale put in force for one scope, the whole process's, the way
// the window's toolkit puts the user's own in force when it starts. A test
// machine may hold no locale but C, so this one is built with localedef into
// a private folder first. Where localedef or the locale's sources are
// missing (Debian's `locales` package), nothing changes and `why_not` says
// why, for the test to skip. Threads the test starts should start after it
// and end before it goes: the locale is process-wide.

#include <memory>
#include <string>
#include <string_view>

namespace zu_testing {

class UserLocale {
 public:
  // `source` as in /usr/share/i18n/locales ("de_DE", "tr_TR"), `charset`
  // as localedef names it ("UTF-8", "ISO-8859-1").
  UserLocale(std::string_view source, std::string_view charset);
  ~UserLocale();
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;

  bool active() const { return why_not_.empty(); }
  // Empty while the locale is in force.
  const std::string& why_not() const { return why_not_; }

 private:
  struct Folder;
  std::unique_ptr<Folder> folder_;
  std::string before_;  // setlocale's name for what was in force, put back at the end
  std::string why_not_;
};

}  // namespace zu_testing
