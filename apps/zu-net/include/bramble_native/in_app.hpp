#pragma once
// The APIs this program serves itself instead of a cell: "printer.pair" and
// "printer.report", reached from face commands (local/call.hpp).

#include <functional>
#include <string>
#include <string_view>

#include "bramble_native/call_error.hpp"
#include "zu_json/value.hpp"

namespace bramble_native {

// The in-app API names, compared as whole texts.
bool is_in_app_api(std::string_view api);

// Serves one in-app command (api, op, filled request); calls `done` exactly
// once, possibly from another thread. Failures are of kind InApp.
void in_app_call(std::string api, std::string op, zu_json::Value req, std::function<void(CallAnswer)> done);

}  // namespace bramble_native
