/*
 * Recognises two api names by exact match and passes calls on to local::call, wrapping a failure's
 * text as a CallError of kind InApp.
 */
#include "bramble_native/in_app.hpp"

#include "bramble_native/local/call.hpp"

namespace bramble_native {

bool is_in_app_api(std::string_view api) { return api == "printer.pair" || api == "printer.report"; }

void in_app_call(std::string api, std::string op, zu_json::Value req, std::function<void(CallAnswer)> done) {
  local::call(std::move(api), std::move(op), std::move(req), [done = std::move(done)](local::Answer answer) {
    // Returning here keeps done to one run per answer.
    if (!answer) return done(zu::unexpected(CallError::plain(CallError::Kind::InApp, std::move(answer).error())));
    done(std::move(*answer));
  });
}

}  // namespace bramble_native
