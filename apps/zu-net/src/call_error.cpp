/*
 * Builds the errors of failed calls and turns them into text. The factories fill only the fields
 * their kind uses and text() chooses by kind which to read, so the two must agree.
 */
#include "bramble_native/call_error.hpp"

#include <utility>

#include "zu_json/json.hpp"

namespace bramble_native {

CallError CallError::of(Kind kind, std::string context, std::string cause) {
  CallError out;
  out.kind = kind;
  out.context = std::move(context);
  out.cause = std::move(cause);
  return out;
}

CallError CallError::plain(Kind kind, std::string cause) { return of(kind, {}, std::move(cause)); }

CallError CallError::returned_value(zu_json::Value value) {
  CallError out;
  out.kind = Kind::Returned;
  out.returned = std::move(value);
  return out;
}

CallError CallError::unreachable(const std::string& api, std::vector<CallError> failures) {
  CallError out = of(Kind::Unreachable, api + " unreachable", {});
  out.failures = std::move(failures);
  return out;
}

CallError CallError::thrown(std::string text) { return plain(Kind::Internal, std::move(text)); }

std::string CallError::text() const {
  if (kind == Kind::Returned) return zu_json::to_compact(returned);
  std::string why;
  if (kind == Kind::Unreachable) {
    // Nested failures give their own text in order: two with causes "a" and "b" under context "x
    // unreachable" read "x unreachable: a; b".
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) why += "; ";
      why += failures[i].text();
    }
  } else {
    why = cause;
  }
  return context.empty() ? why : context + ": " + why;
}

}  // namespace bramble_native
