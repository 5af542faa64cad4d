/*
 * Answers login requests that reach this node over its message stream with a capability the node
 * signs itself. run subscribes, announces the node and opens the stream; a separate reader
 * coroutine passes items to run through one queue and waits on a second for leave to read on.
 * handle_message sorts directed from published requests, vouch checks the request, filters its
 * abilities, mints and replies, and handle_request turns failures into log lines so that one bad
 * request does not end the loop. Config is shared by these steps, and its nonce counter moves on
 * with each mint.
 */
#include "zu_iam/nodeauth/responder.hpp"

#include <algorithm>
#include <memory>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zu/text.hpp"
#include "zu_coord/async_queue.hpp"
#include "zu_iam/nodeauth/nonce.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_iam/policy/documents.hpp"
#include "zu_json/json.hpp"
#include "zu_node_client/events.hpp"

namespace zu_iam::nodeauth {
namespace asio = boost::asio;
namespace events = zu_node_client::events;
using zu_node_client::AppMessage;
using zu_node_client::MessageStream;
using zu_node_client::NodeApi;
using zu_node_client::serve::unless_stopped;
using zu_node_client::sse::StreamError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "zu_iam::nodeauth";

using Fields = std::vector<std::pair<std::string, std::string>>;

void info(std::string message, Fields fields) {
  events::emit(events::Event{events::Level::Info, kTarget, std::move(message), std::move(fields)});
}
void warn(std::string message, Fields fields) {
  events::emit(events::Event{events::Level::Warn, kTarget, std::move(message), std::move(fields)});
}

// Written as a compact JSON array, so a whole list fits in one log field and abilities that hold
// commas stay distinct.
std::string list_text(const std::vector<std::string>& items) {
  zu_json::Array array(items.begin(), items.end());
  return zu_json::to_compact(zu_json::Value(std::move(array)));
}

// Joins the message and its causes with ": ", so a message "x" with causes "y" and "z" is logged
// as "x: y: z".
std::string chain_text(const zu::Error& error) {
  std::string text = error.message();
  for (const auto& cause : error.causes()) text += ": " + cause;
  return text;
}

zu::Bytes bytes_of(std::string_view text) { return zu::Bytes(text.begin(), text.end()); }

// The texts that tell a published request from a directed one.
struct Texts {
  // undecodable and failure are logged by handle_request, approval_off and success by vouch; the
  // two context texts are attached to errors that vouch returns, so they show up inside the
  // failure line.
  std::string_view undecodable;
  std::string_view decode_context;
  std::string_view approval_off;
  std::string_view send_context;
  std::string_view success;
  std::string_view failure;
};
constexpr Texts kPublished{"node-auth: undecodable request payload",
                           "decode auth request",
                           "vouch request received but auto-approve is OFF — ignoring",
                           "publish auth response",
                           "vouched (node-signed capability issued)",
                           "node-auth: vouch request failed"};
constexpr Texts kDirected{"node-auth: undecodable direct payload",
                          "decode direct auth request",
                          "direct vouch request but auto-approve is OFF — ignoring",
                          "reply to direct auth request",
                          "vouched via directed RPC",
                          "node-auth: direct vouch failed"};

// Returns an error only for what handle_request should log as a failure. The checks run from cheap
// to costly, and all of them come before the nonce is taken and anything is signed. message is
// used only for its reply token; the body is read from payload.
asio::awaitable<zu::Expected<void, zu::Error>> vouch(Config& config, const AppMessage& message,
                                                     const zu::Bytes& payload, const Texts& texts, bool directed) {
  // Measured before decoding, so an oversized payload is never parsed.
  if (auto sized = check_request_size(payload.size()); !sized) co_return zu::unexpected(std::move(sized).error());
  auto request = AuthReq::from_json(payload);
  if (!request) co_return zu::unexpected(request.error().to_error().context(std::string(texts.decode_context)));
  if (auto bounded = check_request_bounds(*request); !bounded) co_return zu::unexpected(std::move(bounded).error());
  // The default stands in from here on: in the capability, the reply and the log.
  const std::string name = request->name.empty() ? std::string(kDefaultName) : request->name;
  // Nothing is sent back in this case, so the peer sees no answer. Success is returned because the
  // warning here already tells the story, and an error would log the request a second time.
  if (!config.auto_approve) {
    warn(std::string(texts.approval_off), {{"peer", request->peer_id}, {"name", name}});
    co_return zu::Expected<void, zu::Error>{};
  }
  // A published reply goes to a topic named by the peer id: one that cannot
  // name it is refused before a nonce is taken. A directed reply uses none.
  std::optional<std::string> topic;
  if (!directed) {
    auto named = response_topic(request->peer_id);
    if (!named) co_return zu::unexpected(std::move(named).error());
    topic = std::move(*named);
  }
  const auto granted = granted_abilities(config, request->abilities);
  // granted_abilities keeps order and repeats, so a shorter result means that something was
  // dropped: three requested and two granted leaves one to report. Denied abilities do not fail
  // the request; the rest are still granted.
  if (granted.size() < request->abilities.size()) {
    std::vector<std::string> denied;
    for (const auto& ability : request->abilities) {
      if (std::find(granted.begin(), granted.end(), ability) == granted.end()) denied.push_back(ability);
    }
    warn("node-auth: denied abilities not in allow-list", {{"peer", request->peer_id}, {"denied", list_text(denied)}});
  }
  // Runs even when no requested ability was granted, since mint_login_cap adds the account
  // abilities that make up the login itself.
  auto minted = mint_login_cap(config, request->peer_id, name, granted);
  if (!minted) co_return zu::unexpected(std::move(minted).error());

  zu_json::Value reply;
  // These are the abilities from mint_login_cap, the account ones included, whereas the log line
  // at the end lists only the granted part of the request.
  reply["abilities"] = zu_json::Value(zu_json::Array(minted->second.begin(), minted->second.end()));
  reply["cap"] = minted->first;
  reply["name"] = name;
  reply["nodeId"] = config.node_id;
  // The peer's own nonce, echoed so that it can match the reply to its request; the nonce inside
  // the capability is a different number.
  reply["nonce"] = request->nonce;
  zu::Bytes answer = bytes_of(zu_json::to_compact(reply));
  zu::Expected<void, zu::Error> sent;
  if (directed) {
    // The token can be dereferenced because handle_message passes directed as true only after it
    // has seen one.
    sent = co_await config.api.reply(*message.reply_token, std::move(answer));
  } else {
    sent = co_await config.api.publish(std::move(*topic), std::move(answer));
  }
  // The capability is already signed and its nonce spent when sending fails; neither is taken
  // back, and a new request gets a new nonce.
  if (!sent) co_return zu::unexpected(std::move(sent).error().context(std::string(texts.send_context)));
  info(std::string(texts.success), {{"peer", request->peer_id}, {"name", name}, {"granted", list_text(granted)}});
  co_return zu::Expected<void, zu::Error>{};
}

// Returns nothing on purpose of the loop in run: an undecodable payload or a failed vouch ends
// here as a warning, and the message still counts as dealt with.
asio::awaitable<void> handle_request(Config& config, const AppMessage& message, bool directed) {
  const Texts& texts = directed ? kDirected : kPublished;
  auto payload = message.payload();
  if (!payload) {
    warn(std::string(texts.undecodable), {{"error", payload.error().message()}});
    co_return;
  }
  auto outcome = co_await vouch(config, message, *payload, texts, directed);
  if (!outcome) warn(std::string(texts.failure), {{"error", chain_text(outcome.error())}});
}

using Item = std::optional<zu_node_client::sse::StreamItem>;

// Hands the stream's items over one at a time; the next is read only once
// the previous one has been dealt with (an ack), so a busy responder holds
// the stream back rather than buffering it.
asio::awaitable<void> read_stream(std::shared_ptr<MessageStream> stream, zu_coord::AsyncQueue<Item> items,
                                  zu_coord::AsyncQueue<bool> acks) {
  for (;;) {
    Item item = co_await stream->next();
    // An empty item is the end of the stream, and a transport error is final too. Either is pushed
    // before the reader leaves, so that run learns of it and reconnects. A frame error is not
    // final, and reading goes on after its ack.
    const bool last = !item || (!*item && item->error().kind == StreamError::Kind::Transport);
    items.push(std::move(item));
    if (last) co_return;
    // run pushes false when it is stopping, which releases a reader that would otherwise wait here
    // for good.
    if (!co_await acks.pop()) co_return;
  }
}

}  // namespace

// node_id has to be initialised before identity, which moves from identity_. The order of the
// members in the class decides this, not the order of this list. next_nonce gets a fresh start
// value here and is only counted up afterwards.
Config::Config(zu_node_client::NodeApi api_, zu_identity::Identity identity_, grant::GrantChecker checker_,
               std::string label_, std::optional<std::string> owner_, bool auto_approve_,
               std::vector<std::string> grant_prefixes_)
    : api(std::move(api_)),
      node_id(identity_.node_id_hex()),
      checker(std::move(checker_)),
      label(std::move(label_)),
      grant_prefixes(std::move(grant_prefixes_)),
      owner(std::move(owner_)),
      identity(std::move(identity_)),
      next_nonce(initial_nonce()),
      auto_approve(auto_approve_) {}

zu::Expected<AuthReq, zu_json::ReadError> AuthReq::from_json(zu::ByteView payload) {
  return zu_json::from_bytes<AuthReq>(payload);
}

// run subscribes to this topic and handle_message compares against it, so both must build it here
// to agree.
std::string request_topic(std::string_view node_id) { return "zu-iam/auth/req/" + std::string(node_id); }

// Accepts an id only if it can stand as one topic segment. Validity as UTF-8 is tested first,
// because the loop then steps by whole characters: U+0085 is the two bytes C2 85 and is recognised
// as a control character only once decoded. For "a/b" the loop ends at the second character.
zu::Expected<void, zu::Error> check_peer_id(std::string_view peer_id) {
  bool fits = !peer_id.empty() && zu::is_valid_utf8(peer_id);
  for (std::size_t i = 0; fits && i < peer_id.size();) {
    char32_t c = 0;
    i += zu::decode_utf8_at(peer_id, i, c);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    fits = !control && c != '/' && c != ',';
  }
  if (!fits) {
    return zu::unexpected(zu::Error("refusing peer id " + zu::debug_quote(peer_id) +
                                    ": it names the reply topic's last segment, so it must not be empty or hold "
                                    "'/', ',' or a control character"));
  }
  return {};
}

// Checks the id itself, so a caller cannot get a topic for an unfit one; "abc" gives
// "zu-iam/auth/resp/abc".
zu::Expected<std::string, zu::Error> response_topic(std::string_view peer_id) {
  if (auto checked = check_peer_id(peer_id); !checked) return zu::unexpected(std::move(checked).error());
  return "zu-iam/auth/resp/" + std::string(peer_id);
}

namespace {

zu::Error over_bound(std::string_view what, std::size_t size, std::size_t limit) {
  return zu::Error("refusing auth request: " + std::string(what) + " is " + std::to_string(size) +
                   ", over the limit of " + std::to_string(limit));
}

}  // namespace

// The limit itself is allowed; one byte more is refused. The size is taken as a number so that it
// can be checked before there is an AuthReq.
zu::Expected<void, zu::Error> check_request_size(std::size_t payload_bytes) {
  if (payload_bytes > kMaxAuthRequestBytes) {
    return zu::unexpected(over_bound("the request's size in bytes", payload_bytes, kMaxAuthRequestBytes));
  }
  return {};
}

// Needs a decoded request, so it complements the size check made before decoding. Lengths are
// counted in bytes, not characters, and the first field over its limit decides the error.
zu::Expected<void, zu::Error> check_request_bounds(const AuthReq& request) {
  if (request.name.size() > kMaxNameBytes) {
    return zu::unexpected(over_bound("the name's size in bytes", request.name.size(), kMaxNameBytes));
  }
  if (request.nonce.size() > kMaxNonceBytes) {
    return zu::unexpected(over_bound("the nonce's size in bytes", request.nonce.size(), kMaxNonceBytes));
  }
  if (request.abilities.size() > kMaxAbilities) {
    return zu::unexpected(over_bound("the number of abilities", request.abilities.size(), kMaxAbilities));
  }
  for (const auto& ability : request.abilities) {
    if (ability.size() > kMaxAbilityBytes) {
      return zu::unexpected(over_bound("an ability's size in bytes", ability.size(), kMaxAbilityBytes));
    }
  }
  return {};
}

// The owner key is written even when no owner is set, so the announcement has the same keys either
// way.
zu::Bytes announce_payload(const Config& config) {
  zu_json::Value announce;
  announce["label"] = config.label;
  announce["nodeId"] = config.node_id;
  announce["owner"] = config.owner ? zu_json::Value(*config.owner) : zu_json::Value();
  return bytes_of(zu_json::to_compact(announce));
}

// An empty prefix list lets every ability through; it does not deny them. Otherwise one matching
// prefix is enough: with "db:" configured, "db:read" passes and "fs:read" is dropped. Order and
// repeats are kept, which vouch relies on when it compares sizes.
std::vector<std::string> granted_abilities(const Config& config, const std::vector<std::string>& requested) {
  std::vector<std::string> granted;
  for (const auto& ability : requested) {
    const bool passes = config.grant_prefixes.empty() ||
                        std::any_of(config.grant_prefixes.begin(), config.grant_prefixes.end(),
                                    [&ability](const std::string& prefix) { return ability.starts_with(prefix); });
    if (passes) granted.push_back(ability);
  }
  return granted;
}

zu::Error vouch_error(const grant::GrantError& error) { return zu::Error("mint vouch cap: " + error.display()); }

// Returns the encoded token with the abilities that were put into the policy. The node is both
// issuer and audience; the peer appears only through the account:peer ability. The grant covers
// any resource and carries no conditions, so it has no end time.
zu::Expected<std::pair<std::string, std::vector<std::string>>, zu::Error> mint_login_cap(
    Config& config, std::string_view peer_id, std::string_view name, const std::vector<std::string>& granted) {
  std::vector<std::string> abilities{"account:login", "account:peer:" + std::string(peer_id),
                                     "account:name:" + std::string(name)};
  abilities.insert(abilities.end(), granted.begin(), granted.end());
  const auto policy = policy::Policy::single_allow(abilities, policy::ResourceMatch{policy::ResourceMatch::Any{}},
                                                   policy::Conditions{});
  // fetch_add returns the value before the increment, so the first mint uses the start value
  // itself. The number is spent even if minting then fails, which leaves a gap but no repeat.
  const std::uint64_t nonce = config.next_nonce.fetch_add(1);
  auto minted =
      policy::mint_root(config.checker.universe, config.identity, config.identity.public_key(), policy, nonce);
  if (!minted) return zu::unexpected(vouch_error(minted.error()));
  // The policy was given a copy of the list, so it is still whole here and can be moved out.
  return std::pair(std::move(minted->second), std::move(abilities));
}

// A directed request needs both a reply token and the direct topic. A message on the node's own
// request topic is answered by publishing, even if it carries a token, and other topics are
// ignored without a log line.
asio::awaitable<void> handle_message(Config& config, const AppMessage& message) {
  if (message.reply_token && message.topic == kDirectTopic) {
    co_await handle_request(config, message, true);
  } else if (message.topic == request_topic(config.node_id)) {
    co_await handle_request(config, message, false);
  }
}

// Ends with success on a stop and with an error only if the very first subscribe fails. Later
// failures to open or subscribe are logged and tried again after a back-off. config must outlive
// the coroutine, which holds it by reference.
asio::awaitable<zu::Expected<void, zu::Error>> run(Config& config, zu_node_client::serve::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  const std::string own_topic = request_topic(config.node_id);
  // Each node call gives way to the stop: a node that hangs must not hold
  // up a Ctrl-C for the call's whole time limit.
  const auto subscribe = [own_topic](const NodeApi& node) { return node.subscribe(own_topic); };
  // Each call builds a new sender that owns its payload, because the sender is moved into
  // unless_stopped and cannot be used twice.
  const auto announce = [&config] {
    return [payload = announce_payload(config)](const NodeApi& node) {
      return node.publish(std::string(kAnnounceTopic), payload);
    };
  };
  const auto open_stream = [](const NodeApi& node) { return node.messages_stream({}); };
  auto subscribed = co_await unless_stopped(stop, config.api, subscribe);
  // There are two layers here: an empty outer result means the stop came first, which is no error,
  // while the inner one holds what the node answered.
  if (!subscribed) co_return zu::Expected<void, zu::Error>{};
  if (!*subscribed) co_return zu::unexpected(std::move(*subscribed).error().context("subscribe auth req topic"));
  auto announcement = announce();  // named: g++ 12 misplaces a lambda temporary inside a co_await
  // Only a stop matters here. A failed announcement is passed over, since the loop below announces
  // again.
  if (!co_await unless_stopped(stop, config.api, std::move(announcement))) co_return zu::Expected<void, zu::Error>{};
  info("node-auth responder running", {{"node", config.node_id}, {"label", config.label}});

  // Kept for the whole run and handed to each stream's reader in turn, while the ack queue is made
  // anew for each stream. The wake registered next ends a wait on this queue when the stop fires,
  // so the loop need not sleep until its next tick.
  zu_coord::AsyncQueue<Item> items(executor);
  auto wake_on_stop = stop.on_fire(executor, [items] { items.wake(); });
  std::minstd_rand pick(std::random_device{}());
  auto next_tick = Clock::now();  // the first tick is due at once
  auto backoff = zu_node_client::serve::kFirstBackoff;
  // A failed attempt waits the back-off, which doubles up to its cap.
  auto back_off = [&]() -> asio::awaitable<bool> {
    const bool stopped = co_await zu_node_client::serve::wait_or_stop(stop, backoff);
    backoff = zu_node_client::serve::next_backoff(backoff);
    co_return stopped;
  };
  for (;;) {
    auto open = co_await unless_stopped(stop, config.api, open_stream);
    if (!open) co_return zu::Expected<void, zu::Error>{};
    auto& opened = *open;
    if (!opened) {
      warn("node-auth: messages_stream failed; backing off", {{"error", opened.error().message()}});
      if (co_await back_off()) co_return zu::Expected<void, zu::Error>{};
      continue;
    }
    // Shared with the detached reader, which may still be inside a read when this function drops
    // its own hold.
    auto stream = std::make_shared<MessageStream>(std::move(*opened));
    // A node that restarted has forgotten the subscription made at start,
    // also one that restarted before the first stream opened, so every
    // stream subscribes again once it is open (after, so that nothing
    // published in between is missed).
    auto resubscribed = co_await unless_stopped(stop, config.api, subscribe);
    // No reader has been started yet, so cancelling the stream is all there is to undo.
    if (!resubscribed) {
      stream->cancel();
      co_return zu::Expected<void, zu::Error>{};
    }
    auto& again = *resubscribed;
    if (!again) {
      stream->cancel();
      warn("node-auth: re-subscribe failed; backing off", {{"error", chain_text(again.error())}});
      if (co_await back_off()) co_return zu::Expected<void, zu::Error>{};
      continue;
    }
    // Reset only once both the open and the subscribe have worked; a node that opens streams but
    // refuses the subscribe keeps being asked at growing intervals.
    backoff = zu_node_client::serve::kFirstBackoff;
    zu_coord::AsyncQueue<bool> acks(executor);
    // Nothing waits for this coroutine to finish. It leaves by itself after a final item or a
    // false ack.
    asio::co_spawn(executor, read_stream(stream, items, acks), asio::detached);

    bool reconnect = false;
    while (!reconnect) {
      // One snapshot per turn: stop, announcement due, item waiting. The numbers of kind below are
      // indexes into it.
      const bool ready[3] = {stop.fired(), Clock::now() >= next_tick, !items.empty()};
      // Past this check at least one entry is true, so the search below must end. With only the
      // announcement ready and a start at 2, it steps 2, 0, 1.
      if (!ready[0] && !ready[1] && !ready[2]) {
        (void)co_await items.wait_until(next_tick);
        continue;
      }
      // Whatever is ready, looked at from a random starting point, so no
      // source can starve the others.
      std::size_t kind = pick() % 3;
      while (!ready[kind]) kind = (kind + 1) % 3;
      // The reader may be waiting in either of two places: the cancel is for a pending read, the
      // false ack for a wait after an item.
      if (kind == 0) {
        stream->cancel();
        acks.push(false);
        co_return zu::Expected<void, zu::Error>{};
      }
      if (kind == 1) {
        // A stop that cuts it short is seen at the next turn.
        auto next = announce();
        (void)co_await unless_stopped(stop, config.api, std::move(next));
        // Counted from the end of the publish, so a slow node pushes the next announcement back
        // and missed ones do not pile up.
        next_tick = Clock::now() + kAnnouncePeriod;
        continue;
      }
      // The queue was seen non-empty this turn and this loop is its only consumer, so try_pop has
      // a value to give.
      Item item = std::move(*items.try_pop());
      if (!item) {
        reconnect = true;
      } else if (!*item) {
        const StreamError& error = item->error();
        // One event that does not decode says nothing about the stream;
        // reopening would lose whatever follows it.
        if (error.kind == StreamError::Kind::Frame) {
          warn("node-auth: skipping undecodable event", {{"error", error.message}});
          acks.push(true);
        } else {
          // No ack is sent: after a transport error the reader has already returned.
          warn("node-auth: stream error; reconnecting", {{"error", error.message}});
          reconnect = true;
        }
      } else {
        // Awaited before the ack, so requests are answered one after another in stream order. A
        // request that failed was logged further down and is acknowledged like the others.
        co_await handle_message(config, **item);
        acks.push(true);
      }
    }
    // Also after a stream the node ended: a node that closes every stream at
    // once must not be asked again in a tight loop. The back-off was reset
    // by the open, so this waits its first step.
    if (co_await back_off()) co_return zu::Expected<void, zu::Error>{};
  }
}

}  // namespace zu_iam::nodeauth
