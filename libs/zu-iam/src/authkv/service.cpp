#include <algorithm>
#include <variant>
#include <vector>

#include "zu/clock.hpp"
#include "zu_iam/authkv/authkv.hpp"
#include "zu_json/json.hpp"
#include "zu_json/source.hpp"
#include "zu_node_client/events.hpp"

namespace zu_iam::authkv {
namespace asio = boost::asio;
namespace events = zu_node_client::events;

namespace {

constexpr std::string_view kTarget = "zu_iam::authkv";

zu::Bytes reply_bytes(const zu_json::Value& reply) {
  const std::string text = zu_json::to_compact(reply);
  return zu::Bytes(text.begin(), text.end());
}

zu::Bytes error_bytes(std::string_view text) { return reply_bytes(error_reply(text)); }

std::size_t record_bytes(const std::string& key, const zu_json::Value& value) {
  return zu_json::to_compact(zu_json::Value(key)).size() + zu_json::to_compact(value).size() + 2;
}

// Refuses a put the journal could not hold afterwards: too many keys, or a
// text past the store limit (counted as if the key were new, so the check
// never lets one through that the journal cannot take).
std::optional<std::string> put_refusal(AuthKv& state, const std::string& key, const zu_json::Value& value) {
  const auto [keys, present] = state.log->read([&key](const KvMap& map) {
    return std::pair<std::size_t, bool>(map.size(), map.find(key) != map.end());
  });
  if (!present && keys >= kMaxKeys) {
    return "namespace " + state.ns + " already holds " + std::to_string(keys) + " keys, the most one namespace keeps";
  }
  const std::size_t added = record_bytes(key, value);
  // The change log counts toward the limit until it is folded in.
  if (state.journal_bytes + added > kMaxJournalBytes && state.log_bytes > 0) (void)append_journal(state);
  if (state.journal_bytes + added > kMaxJournalBytes) {
    return "namespace " + state.ns + " would pass its " + std::to_string(kMaxJournalBytes) + "-byte journal limit";
  }
  return std::nullopt;
}

// Refuses a delete the change log could not hold afterwards: while the map
// file cannot be rewritten, deletes alone would grow the log past what the
// next start reads.
std::optional<std::string> del_refusal(AuthKv& state, std::size_t line_bytes) {
  if (state.log_bytes + line_bytes > kMaxChangeLogBytes && state.log_bytes > 0) (void)append_journal(state);
  if (state.log_bytes + line_bytes > kMaxChangeLogBytes) {
    return "namespace " + state.ns + " would pass its " + std::to_string(kMaxChangeLogBytes) +
           "-byte change log limit (its map file cannot be rewritten)";
  }
  return std::nullopt;
}

// The levels of arrays and objects a value nests (a scalar has none),
// walked without recursion.
int nesting(const zu_json::Value& value) {
  int most = 0;
  std::vector<std::pair<const zu_json::Value*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [at, level] = todo.back();
    todo.pop_back();
    if (const auto* array = at->if_array()) {
      ++level;
      for (const auto& item : *array) todo.emplace_back(&item, level);
    } else if (const auto* object = at->if_object()) {
      ++level;
      for (const auto& [name, item] : *object) todo.emplace_back(&item, level);
    }
    most = std::max(most, level);
  }
  return most;
}

// A list answer carries a value deeper than the journal does: a value past
// the readers' nesting limit there would be acknowledged, then break every
// list that reaches its key. Counted, not written out and read back: a put
// already pays for one read-back of its value.
std::optional<std::string> list_refusal(const zu_json::Value& value) {
  const int levels = nesting(value) + kListAnswerLevels;
  if (levels <= zu_json::kMaxDepth) return std::nullopt;
  return "the value would not read back from a list answer (" + std::to_string(levels) +
         " levels of arrays and objects, more than a reader takes: " + std::to_string(zu_json::kMaxDepth) + ")";
}

// A change the caller may make: access log, journal, proposal, answer. The
// journal takes the change first, so a change is applied only once it is
// on disk and answered {"ok":true} only once it is applied.
asio::awaitable<zu::Bytes> change(AuthKv& state, std::string_view from, const std::string& key, std::string_view caps,
                                  Action action, KvOp op) {
  const bool is_put = action == Action::Write;
  const std::string failed = is_put ? "put failed: " : "del failed: ";
  auto allowed = check_write(state, from, caps);
  if (!allowed) {
    state.access_log.record(from, action, key, false);
    co_return error_bytes(std::string(is_put ? "kv write denied: " : "kv delete denied: ") + allowed.error());
  }
  if (is_sensitive_key(key)) state.access_log.record(from, action, key, true);
  if (const auto* put = std::get_if<KvOp::Put>(&op)) {
    if (auto refusal = put_refusal(state, put->key, put->value)) co_return error_bytes(failed + *refusal);
  }
  if (state.log->role() != zu_coord::Replicated::Role::Writer) {
    co_return error_bytes(failed + std::string(zu_coord::kProposeOnReader));
  }
  auto line = journal_line(op);
  if (!line) co_return error_bytes(failed + line.error() + "; nothing was changed");
  if (const auto* put = std::get_if<KvOp::Put>(&op)) {
    if (auto refusal = list_refusal(put->value)) {
      co_return error_bytes(failed + *refusal + "; nothing was changed");
    }
  } else if (auto refusal = del_refusal(state, line->size())) {
    co_return error_bytes(failed + *refusal + "; nothing was changed");
  }
  if (auto journaled = journal_change(state, *line); !journaled) {
    co_return error_bytes(failed + journaled.error() +
                          "; nothing was changed. Free disk space or fix the folder's permissions, then retry");
  }
  // What a delete takes out of the map stays in the map file until the
  // next rewrite: it counts toward that rewrite.
  const std::size_t removed = is_put ? 0 : state.log->read([&key](const KvMap& map) -> std::size_t {
    const auto it = map.find(key);
    return it == map.end() ? 0 : record_bytes(key, it->second);
  });
  // A writer's proposal cannot fail once the role is checked: a failed
  // publication is left to the readers' catch-up. The log keeps the
  // journal's text of the change, without its newline.
  auto proposed = co_await state.log->propose(op, zu::Bytes(line->begin(), line->end() - 1));
  if (!proposed) co_return error_bytes(failed + proposed.error().message());
  state.deleted_bytes += removed;
  // A deleted record leaves the files at once: the vault deletes what must
  // not outlive the delete (a redeemed enrol token's sealed master, say).
  if (removed > 0 || compaction_due(state)) (void)append_journal(state);  // a failure is reported as an event
  co_return reply_bytes(ok_reply());
}

asio::awaitable<zu::Bytes> handle_shared(std::shared_ptr<AuthKv> state, std::string from, zu::Bytes payload) {
  co_return co_await handle_request(*state, from, payload);
}

}  // namespace

Listed list_prefix(const zu_coord::Replicated& log, std::string_view prefix, std::uint64_t limit) {
  return log.read([prefix, limit](const KvMap& map) {
    Listed listed;
    std::size_t bytes = 0;
    // Keys with the prefix sit together in byte order, from its lower bound on.
    for (auto it = map.lower_bound(prefix); it != map.end(); ++it) {
      if (!std::string_view(it->first).starts_with(prefix)) break;
      const std::size_t size = record_bytes(it->first, it->second);
      if (listed.items.size() == limit || (!listed.items.empty() && bytes + size > kMaxListAnswerBytes)) {
        listed.more = true;
        break;
      }
      bytes += size;
      listed.items.emplace_back(it->first, it->second);
    }
    return listed;
  });
}

zu::Expected<void, std::string> check_kv_cap(const AuthKv& state, std::string_view sender, std::string_view caps,
                                             std::string_view ability) {
  if (sender == state.node_id) return {};
  auto requester = grant::parse_principal(sender);
  if (!requester) return zu::unexpected("sender " + std::string(sender) + " is not a verifiable node id");
  if (!state.revocations_known()) return zu::unexpected(std::string(kRevocationsUnknown));
  const std::string tags[] = {std::string(kNamespaceTagPrefix) + state.ns};
  auto verified = grant::verify(state.checker, state.node_key, tags, zu::unix_s(), *requester, ability, caps,
                                state.revocations, state.verified_links->as_check());
  if (!verified) return zu::unexpected(verified.error().display());
  return {};
}

zu::Expected<void, std::string> check_write(const AuthKv& state, std::string_view sender, std::string_view caps) {
  return check_kv_cap(state, sender, caps, kWriteAbility);
}

void guard_catch_up(const std::shared_ptr<AuthKv>& state) {
  std::weak_ptr<AuthKv> weak = state;
  state->log->set_read_check([weak](std::string_view from, std::string_view caps) {
    auto self = weak.lock();
    return self && check_kv_cap(*self, from, caps, kReadAbility).has_value();
  });
}

asio::awaitable<zu::Bytes> handle_request(AuthKv& state, std::string_view from, zu::ByteView payload) {
  if (payload.size() > kMaxRequestBytes) {
    co_return error_bytes("bad kv request: request is " + std::to_string(payload.size()) + " bytes, exceeding the " +
                          std::to_string(kMaxRequestBytes) + "-byte limit");
  }
  auto request = KvReq::from_json(payload);
  if (!request) co_return error_bytes("bad kv request: " + request.error().to_string());
  const std::string* key = nullptr;
  if (const auto* get = std::get_if<KvReq::Get>(&*request)) key = &get->key;
  if (const auto* put = std::get_if<KvReq::Put>(&*request)) key = &put->key;
  if (const auto* del = std::get_if<KvReq::Del>(&*request)) key = &del->key;
  if (key && key->size() > kMaxKeyBytes) {
    co_return error_bytes("bad kv request: key is " + std::to_string(key->size()) + " bytes, exceeding the " +
                          std::to_string(kMaxKeyBytes) + "-byte limit");
  }

  if (auto* get = std::get_if<KvReq::Get>(&*request)) {
    if (is_sensitive_key(get->key)) state.access_log.record(from, Action::Read, get->key, true);
    const auto value = state.log->get(get->key);
    co_return reply_bytes(value_reply(value ? &*value : nullptr));
  }
  if (auto* put = std::get_if<KvReq::Put>(&*request)) {
    KvOp op = KvOp::Put{put->key, std::move(put->value)};
    co_return co_await change(state, from, put->key, put->caps, Action::Write, std::move(op));
  }
  if (auto* del = std::get_if<KvReq::Del>(&*request)) {
    KvOp op = KvOp::Del{del->key};
    co_return co_await change(state, from, del->key, del->caps, Action::Delete, std::move(op));
  }
  const auto& list = std::get<KvReq::List>(*request);
  const std::uint64_t limit = std::min(list.limit == 0 ? kDefaultListLimit : list.limit, kMaxListLimit);
  const Listed listed = list_prefix(*state.log, list.prefix, limit);
  co_return reply_bytes(items_reply(listed.items, listed.more));
}

asio::awaitable<void> serve(zu_node_client::NodeApi api, std::shared_ptr<AuthKv> state,
                            zu_node_client::serve::StopSignal stop) {
  const std::string key = discovery_key(state->ns);
  auto advertised = co_await api.advertise(key);
  if (!advertised) {
    events::emit(events::Event{events::Level::Info,
                               kTarget,
                               "authkv advertise failed (continuing)",
                               {{"error", advertised.error().message()}, {"service", key}}});
  }
  const std::string topic = kv_topic(state->ns);
  events::emit(events::Event{events::Level::Info, kTarget, "authkv serving", {{"ns", state->ns}, {"topic", topic}}});
  zu_node_client::serve::Handler handler = [state](std::string from, std::string, zu::Bytes payload) {
    return handle_shared(state, std::move(from), std::move(payload));
  };
  std::vector<std::string> topics{topic};
  co_await zu_node_client::serve::serve(std::move(api), std::move(topics), std::move(handler), std::move(stop));
}

}  // namespace zu_iam::authkv
