#pragma once
// Diagnostic events of the service loops: a message with named fields, a
// level and the emitting module. Nothing is shown unless the program (or a
// test) installs a sink.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zu_node_client::events {

enum class Level { Info, Warn };

struct Event {
  Level level = Level::Warn;
  std::string_view target;  // the module, e.g. "zu_node_client::serve"
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The named field's value, or empty.
  std::string_view field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

// Replaces the sink; an empty one drops every event. Thread-safe.
void set_sink(Sink sink);

// Hands the event to the sink, if any. Thread-safe; the sink is called
// outside any lock of this module.
void emit(Event event);

}  // namespace zu_node_client::events
