/*
 * Holds one process-wide sink behind a mutex: set_sink() replaces it, an empty one turning
 * delivery off, and emit() hands it events.
 */
#include "zu_node_client/events.hpp"

#include <memory>
#include <mutex>

namespace zu_node_client::events {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Sink>& current() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

}  // namespace

std::string_view Event::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  current() = std::move(next);
}

void emit(Event event) {
  // Copied under the lock but called outside it, so a sink may itself call emit() or set_sink()
  // without deadlock.
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current();
  }
  if (sink) (*sink)(event);
}

}  // namespace zu_node_client::events
