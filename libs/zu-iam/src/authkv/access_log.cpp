/*
 * Keeps a bounded record of key accesses in memory: the latest events, and allowed and denied
 * counts per caller and key. One mutex guards both, and uses_ orders the counters from least to
 * most recently used.
 */
#include "zu/clock.hpp"
#include "zu_iam/authkv/authkv.hpp"

namespace zu_iam::authkv {

// "meta" has to match whole, the others by prefix, so "metadata" is not sensitive but a bare "s."
// is.
bool is_sensitive_key(std::string_view key) {
  if (key == "meta") return true;
  return key.size() >= 2 && (key.starts_with("s.") || key.starts_with("d.") || key.starts_with("g."));
}

Event AccessLog::record(std::string_view caller, Action action, std::string_view key, bool allowed) {
  Event event{std::string(caller), std::string(key), ns_, zu::unix_s(), allowed, action};
  std::lock_guard lock(mutex_);
  auto [it, added] = counters_.try_emplace({event.caller, event.key});
  if (added) {
    it->second.use = uses_.insert(uses_.end(), it);
    if (uses_.size() > kMaxCounters) {
      // The front is the pair unused for longest. Its counter goes first, since the list entry
      // holds the iterator needed to erase it; if the pair returns, it counts from zero.
      counters_.erase(uses_.front());
      uses_.pop_front();
    }
  } else {
    // Splicing moves the node without invalidating the iterator stored in use.
    uses_.splice(uses_.end(), uses_, it->second.use);
  }
  Counter& counter = it->second.counter;
  (allowed ? counter.allowed : counter.denied) += 1;
  counter.last_at = event.at;
  events_.push_back(event);
  while (events_.size() > kMaxEvents) events_.pop_front();
  return event;
}

std::vector<Event> AccessLog::recent(std::size_t n) const {
  std::lock_guard lock(mutex_);
  // Asking for more than is held gives all events, oldest first.
  const std::size_t take = std::min(n, events_.size());
  return std::vector<Event>(events_.end() - static_cast<std::ptrdiff_t>(take), events_.end());
}

std::vector<std::tuple<std::string, std::string, Counter>> AccessLog::counters() const {
  std::lock_guard lock(mutex_);
  std::vector<std::tuple<std::string, std::string, Counter>> out;
  out.reserve(counters_.size());
  for (const auto& [who, counted] : counters_) out.emplace_back(who.first, who.second, counted.counter);
  return out;
}

}  // namespace zu_iam::authkv
