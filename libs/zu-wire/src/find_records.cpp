/*
 * Turns failed lookups into text in two styles: debug() gives a structured dump with field names,
 * display() a sentence for a person. The dump of Unreachable and the fallback sentence of its
 * display() both embed the find error's own debug() text, so a change to that form shows in both.
 */
#include "zu_wire/find_records.hpp"

#include "zu_wire/debug.hpp"

namespace zu_wire::find {

std::string FindError::debug() const {
  // The case numbers follow the order of the alternatives inside the variant; reordering those
  // changes what is printed here.
  switch (value.index()) {
    case 0: return "Unauthorized";
    case 1: return "NotFound";
    case 2: return "NoStartSpec";
    case 3: {
      const auto& v = std::get<StartFailed>(value);
      return DebugStruct("StartFailed")
          .text("cell", v.cell)
          .field("dep_chain", quoted_list(v.dep_chain))
          .text("cause", v.cause)
          .finish();
    }
    default: return DebugStruct("Timeout").number("after_ms", std::get<Timeout>(value).after_ms).finish();
  }
}

std::string Unreachable::display() const {
  std::string out = api + "@" + std::to_string(major);
  if (!find) return out + " not reachable: " + cause;
  // A failed start gets its own sentence: chain [b, c] with cell c reads "could not start: c
  // failed (b -> c): ", then the start's cause. The record's own cause is left out.
  if (const auto* failed = std::get_if<FindError::StartFailed>(&find->value)) {
    std::string chain;
    for (std::size_t i = 0; i < failed->dep_chain.size(); ++i) {
      if (i > 0) chain += " -> ";
      chain += failed->dep_chain[i];
    }
    return out + " could not start: " + failed->cell + " failed (" + chain + "): " + failed->cause;
  }
  return out + " not reachable: net.find " + find->debug() + "; " + cause;
}

std::string Unreachable::debug() const {
  return DebugStruct("Unreachable")
      .text("api", api)
      .number("major", major)
      .field("find", find ? debug_tuple("Some", find->debug()) : std::string("None"))
      .text("tried", tried)
      .text("cause", cause)
      .finish();
}

}  // namespace zu_wire::find
