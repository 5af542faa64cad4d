#pragma once
// An exchange for a thread that may wait: it runs on an io_context of its
// own, all of it within the limits.

#include "zu/expected.hpp"
#include "zu_http/request.hpp"

namespace zu_http {

zu::Expected<Answer, Failure> exchange_blocking(Request request, Limits limits);

}  // namespace zu_http
