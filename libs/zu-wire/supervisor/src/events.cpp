#include "zu_wire/supervisor/events.hpp"

#include <algorithm>

#include "zu/clock.hpp"

namespace zu_wire::name {

EventLog& EVENTS = *new EventLog();

std::string event_line(std::uint64_t unix_ms, std::string_view kind, std::string_view name, std::string_view detail) {
  std::string line = std::to_string(unix_ms);
  line.reserve(line.size() + kind.size() + name.size() + detail.size() + 3);
  line += ' ';
  line += kind;
  line += ' ';
  line += name;
  line += ' ';
  const std::size_t detail_at = line.size();
  line += detail;
  std::replace(line.begin() + static_cast<std::ptrdiff_t>(detail_at), line.end(), '\n', ' ');
  return line;
}

bool detail::EventChannel::send(const std::string& line) {
  {
    std::lock_guard lock(mutex);
    if (receiver_gone) return false;
    lines.push_back(line);
  }
  ready.notify_one();
  return true;
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void EventReceiver::close() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->lines.clear();
}

std::string EventReceiver::recv() {
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, [&] { return !channel_->lines.empty(); });
  std::string line = std::move(channel_->lines.front());
  channel_->lines.pop_front();
  return line;
}

std::optional<std::string> EventReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(channel_->mutex);
  if (!channel_->ready.wait_for(lock, timeout, [&] { return !channel_->lines.empty(); })) return std::nullopt;
  std::string line = std::move(channel_->lines.front());
  channel_->lines.pop_front();
  return line;
}

std::optional<std::string> EventReceiver::try_recv() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->lines.empty()) return std::nullopt;
  std::string line = std::move(channel_->lines.front());
  channel_->lines.pop_front();
  return line;
}

void EventLog::emit(std::string_view kind, std::string_view name, std::string_view detail) {
  const std::string line = event_line(zu::unix_ms(), kind, name, detail);
  std::lock_guard lock(mutex_);
  while (backlog_.size() >= kEventBacklog) backlog_.pop_front();
  backlog_.push_back(line);
  std::erase_if(subscribers_, [&](const auto& channel) { return !channel->send(line); });
}

std::pair<std::vector<std::string>, EventReceiver> EventLog::watch() {
  auto channel = std::make_shared<detail::EventChannel>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(channel);
  std::vector<std::string> backlog(backlog_.begin(), backlog_.end());
  return {std::move(backlog), EventReceiver(std::move(channel))};
}

std::size_t EventLog::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void emit(std::string_view kind, std::string_view name, std::string_view detail) { EVENTS.emit(kind, name, detail); }

std::pair<std::vector<std::string>, EventReceiver> watch() { return EVENTS.watch(); }

}  // namespace zu_wire::name
