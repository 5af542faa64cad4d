/*
 * Adapts finished results and asynchronous handlers to one awaitable Outcome type, which lets
 * callers await either alike.
 */
#include "zu_iam/main/outcome.hpp"

namespace zu_iam::main {

boost::asio::awaitable<Outcome> ready(Outcome outcome) { co_return outcome; }

boost::asio::awaitable<Outcome> outcome_after(boost::asio::awaitable<zu::Expected<void, zu::Error>> handler) {
  co_return outcome_of(co_await std::move(handler));
}

}  // namespace zu_iam::main
