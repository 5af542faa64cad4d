// The browser wire client's connections against a scripted websocket door:
// the exact frames it sends, hello answers and refusals, deadlines, frames
// split over and joined in messages, oversized headers, and streams.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "test_support.hpp"
#include "web_support.hpp"
#include "zu_gate/proof.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/hello.hpp"

namespace zu_net_web_test {
namespace {

using zu_net_test::DoorStep;
using zu_net_test::Message;
using zu_wire::codec::enc;
using zu_wire::codec::Refusal;

// The door's frames come from the native codec, so each answer in these tests checks the page's
// decoder against the native encoder. Cases that need a broken frame build a good one here and
// then overwrite bytes in it.
Message frame(std::uint8_t kind, std::uint64_t id, std::uint32_t op, const zu::Bytes& payload) {
  return zu_wire::codec::frame(kind, id, op, payload);
}

// Opens a scripted session: the answer to a hello is itself a Refusal value, whose Ok arm carries
// the session id. The frame has id 0 and op 0 because it belongs to no call.
Message hello_ok(std::uint64_t session) { return frame(zu_wire::K_HELLO, 0, 0, enc(Refusal{Refusal::Ok{session}})); }

// One decoded frame from the page. When decoding fails it stays partly filled, so scripts can
// still read it while the test is already marked as failed.
struct Received {
  zu_wire::Header header;
  zu::Bytes payload;
};

// Takes a message as exactly one frame: the header first, then the rest as payload, whose size
// must equal the length the header announces. Two frames in one message, or a cut one, would fail
// here, so this also checks that the page sends one frame per message. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
Received received(const Message& m) {
  Received r;
  EXPECT_GE(m.size(), zu_wire::kHeaderLen);
  // The span below has a fixed extent and may only be built over that many bytes, so a short
  // message has to leave before it.
  if (m.size() < zu_wire::kHeaderLen) return r;
  auto header = zu_wire::Header::decode(std::span<const std::uint8_t, zu_wire::kHeaderLen>(m.data(), zu_wire::kHeaderLen));
  EXPECT_TRUE(header.has_value());
  if (header) r.header = *header;
  r.payload.assign(m.begin() + zu_wire::kHeaderLen, m.end());
  EXPECT_EQ(r.header.len, r.payload.size());
  return r;
}

// A hello for the page to send as it is (no proof: the door does not look).
std::string plain_hello() { return plain_hex(enc(zu_wire::codec::Hello{"t", 1, 1, {}, false})); }

// Fixture for tests that need a real socket: one WebPeer serves the page's files and also acts as
// the door. Each test must call start() before anything else here, since the other helpers read
// `host`.
class ZuNetWebConn : public BrowserTest {
 protected:
  // A door that follows `script` for every connection.
  void start(std::function<DoorStep(std::size_t, std::size_t, const Message&)> script) {
    // The script gets the connection's number, the message's index within that connection and the
    // message, and returns what the door does next. Index 0 is the hello, so scripts answer that
    // first and treat later indexes as requests.
    zu_net_test::WebPeerConfig config;
    config.root = zu_net_test::repo_dir() / "frontend";
    config.handler = [](const std::string&, const std::string& target) { return test_file(target); };
    config.script = std::move(script);
    host = std::make_unique<zu_net_test::WebPeer>(std::move(config));
    // A failed ASSERT here leaves only start(), not the test that called it; the test goes on with
    // its failure recorded.
    ASSERT_TRUE(browser.ok()) << browser.error();
    auto opened = browser.open(host->base_url() + "/test/blank.html");
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }

  // Runs the probe's `call` with the door's address filled in. A caller may pass its own hello,
  // limit or deadline in `extra`; the door address is always overwritten, and the plain hello is
  // used only when none is given.
  Value call_once(const Value& extra = Value::object()) {
    Value arg = extra;
    arg["door"] = host->door_url();
    if (!arg.find("hello")) arg["hello"] = plain_hello();
    return call("conn_probe.js", "call", arg);
  }

  // Waits (briefly) until the door has seen `n` connections end.
  bool door_ends(std::size_t n) {
    // The page closes its sockets asynchronously, so the count is polled: at most 100 rounds of 20
    // ms, about 2 seconds. The count is read once more after the loop, so an end seen during the
    // last sleep still counts.
    for (int i = 0; i < 100 && host->door_ends() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return host->door_ends() >= n;
  }
};

// Two ops with different answer shapes: Get answers a result whose two arms are strings, Raw a
// single byte. The ids 9 and 10 are what the door's script and the frame comparisons below rely
// on.
constexpr std::string_view kConnDescriptor = R"({"api":"t","version":3,"schema":"0x1234","types":{},
  "ops":{"Get":{"id":9,"req":"u32","resp":{"res":["str","str"]}},"Raw":{"id":10,"req":"u32","resp":"u8"}}})";

TEST_F(ZuNetWebConn, DescriptorCallSendsTheNativeFrames) {
  const PageGrant grant = make_grant("t:*");
  std::mutex mutex;
  start([](std::size_t, std::size_t index, const Message& m) {
    // The request is only sent after this answer, so index 1 is the call itself.
    if (index == 0) return DoorStep{{hello_ok(77)}, false};
    const Received r = received(m);
    using Answer = zu::Expected<std::string, std::string>;
    if (r.header.op == 9) {
      // The u32 request is encoded with its low byte first, so for small values the first payload
      // byte is the number: 5 gives the ok arm and 6 the error arm.
      const std::uint32_t n = r.payload.empty() ? 0 : r.payload[0];
      Answer answer = n == 5 ? Answer("hi") : Answer(zu::unexpected(std::string("nope")));
      return DoorStep{{frame(zu_wire::K_RESP, r.header.id, r.header.op, enc(answer))}, false};
    }
    // Raw's answer is a u8, so the page reads the 1 and finds the 2 left over, which must be an
    // error and not be dropped silently.
    return DoorStep{{frame(zu_wire::K_RESP, r.header.id, r.header.op, {1, 2})}, false};  // one byte too many
  });
  // Each call gets the descriptor as text, so the page itself must work out the hello, the request
  // encoding and the answer decoding from it. The request is JSON text as well.
  const auto dyn = [&](const std::string& op, const std::string& req, std::string_view desc = kConnDescriptor) {
    Value arg = Value::object();
    arg["door"] = host->door_url();
    arg["seed"] = plain_hex(grant.seed);
    arg["chain"] = plain_hex(grant.chain_bytes);
    arg["desc"] = std::string(desc);
    arg["op"] = op;
    arg["req"] = req;
    return call("conn_probe.js", "dyn", arg);
  };
  // The order of these calls matters: the door numbers connections as they come, so Get 5, Get 6
  // and Raw 1 become doors 0, 1 and 2 in the checks further down.
  EXPECT_EQ(dyn("Get", "5"), json(R"({"ok":"hi"})"));
  EXPECT_EQ(dyn("Get", "6").member("error").member("message"), "\"nope\"");  // the error arm as JSON text
  EXPECT_EQ(dyn("Raw", "1").member("error").member("message"), "trailing bytes");
  EXPECT_EQ(dyn("Nope", "1").member("error").member("message"), "t has no op Nope");
  // A version or schema the hello cannot carry fails before anything opens.
  EXPECT_EQ(dyn("Get", "5", R"({"api":"t","version":4294967296,"schema":"0x1","ops":{"Get":{"id":9,"req":"u32","resp":"u8"}}})")
                .member("error").member("message"),
            "u32 out of range: 4294967296");
  // A 1 followed by sixteen hex zeros is 2^64, one more than a u64 holds; the message shows it in
  // decimal, so no digits were lost on the way.
  EXPECT_EQ(dyn("Get", "5", R"({"api":"t","version":1,"schema":"0x10000000000000000","ops":{"Get":{"id":9,"req":"u32","resp":"u8"}}})")
                .member("error").member("message"),
            "u64 out of range: 18446744073709551616");
  ASSERT_TRUE(door_ends(3));  // every call closed its own connection

  // Messages are grouped by connection, in the order they came. They are read after door_ends,
  // when the page can send nothing more on those connections.
  const auto doors = host->door_messages();
  ASSERT_EQ(doors.size(), 3u);  // the unknown op opened none
  ASSERT_EQ(doors[0].size(), 2u);
  const Received hello = received(doors[0][0]);
  EXPECT_EQ(hello.header.kind, zu_wire::K_HELLO);
  EXPECT_EQ(hello.header.id, 0u);
  EXPECT_EQ(hello.header.op, 0u);
  // Building the frame again from the decoded payload and comparing all bytes also covers header
  // bytes that the field checks above would not notice.
  EXPECT_EQ(doors[0][0], zu_wire::codec::frame(zu_wire::K_HELLO, 0, 0, hello.payload));  // the header, byte for byte

  // The bare hello of the oldest revision: no extension, no table, no spawn.
  auto parts = zu_wire::codec::split_hello_ops(hello.payload);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  EXPECT_EQ(parts->ext.ext_version, 1u);
  EXPECT_TRUE(parts->table.ops.empty());
  EXPECT_EQ(parts->hello.api, "t");
  EXPECT_EQ(parts->hello.version, 3u);
  EXPECT_EQ(parts->hello.schema, 0x1234u);
  EXPECT_FALSE(parts->hello.spawn);
  // Decoding alone could pass over extra bytes. Encoding the decoded hello again and getting the
  // same payload shows that the hello fills it completely.
  EXPECT_EQ(enc(parts->hello), hello.payload);  // nothing after the hello

  // The proof travels as bytes inside the hello, so it has to be decoded in a second step before
  // its key, chain and signature can be checked.
  auto proof = zu_wire::codec::dec<zu_gate::Proof>(parts->hello.proof);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->key, grant.identity.public_key());
  EXPECT_EQ(proof->chain, grant.chain_bytes);
  // An ASSERT, because the fixed 64-byte span below would otherwise be built over a signature of
  // another size.
  ASSERT_EQ(proof->sig.size(), 64u);
  // The signature covers the api name and schema together with the proof. Both must match the
  // descriptor, so a page that signed another schema than 0x1234 would fail here even with the
  // right key.
  EXPECT_TRUE(zu_identity::verify(proof->key, zu_gate::signed_bytes("t", 0x1234, *proof),
                                  std::span<const std::uint8_t, 64>(proof->sig.data(), 64))
                  .has_value());

  // Every call has its own connection, so ids start at 1 each time. That is why the Raw call on
  // door 2 also has id 1, although it was the third call made.
  EXPECT_EQ(doors[0][1], zu_wire::codec::frame(zu_wire::K_REQ, 1, 9, enc<std::uint32_t>(5)));
  EXPECT_EQ(doors[2][1], zu_wire::codec::frame(zu_wire::K_REQ, 1, 10, enc<std::uint32_t>(1)));
}

TEST_F(ZuNetWebConn, DescriptorCallsHaveDeadlines) {
  const PageGrant grant = make_grant("t:*");
  start([](std::size_t, std::size_t index, const Message&) {
    if (index == 0) return DoorStep{{hello_ok(3)}, false};
    return DoorStep{};  // the call is never answered
  });
  Value arg = Value::object();
  arg["door"] = host->door_url();
  arg["seed"] = plain_hex(grant.seed);
  arg["chain"] = plain_hex(grant.chain_bytes);
  arg["desc"] = std::string(kConnDescriptor);
  arg["op"] = "Get";
  arg["req"] = "5";
  // A generous open limit: a loaded machine may take longer than the call's
  // own limit to open the socket, and this part is about the call.
  arg["limits"] = json(R"({"openMs":10000,"callMs":200})");
  // The hello is answered, so only the 200 ms call limit can run out. The message names op 9,
  // which is Get's id in the descriptor.
  const Value late = call("conn_probe.js", "dyn", arg);
  EXPECT_EQ(late.member("error").member("name"), "Timeout") << late;
  EXPECT_EQ(late.member("error").member("message"), "op 9 took over 200 ms");
  EXPECT_TRUE(door_ends(1)) << "the call left its connection open";

  // Hanging is switched on only after the first call, since it holds every request and the page
  // must have loaded the probe by then. Now the upgrade itself gets no answer, so the open limit
  // ends the call and the message names the door instead of an op.
  host->set_hanging(true);
  arg["limits"] = json(R"({"openMs":300,"callMs":200})");
  const Value unopened = call("conn_probe.js", "dyn", arg);
  EXPECT_EQ(unopened.member("error").member("name"), "Timeout") << unopened;
  EXPECT_EQ(unopened.member("error").member("message"), "connect " + host->door_url());
}

TEST_F(ZuNetWebConn, HelloRefusals) {
  // `answer` is the door's whole reply to the hello; `name` and `message` are the error that
  // opening must then fail with on the page.
  struct Case {
    Message answer;
    std::string name;
    std::string message;
  };
  // Each row is one reply. In the Schema row the first number is the server's and the second the
  // client's, and the page must not swap them. SchemaAt is encoded as variant 8, which the page's
  // decoder does not know, so it ends as a DecodeError like the made-up variant 11. The last two
  // rows show that a reply of another kind than K_HELLO still counts as a refusal: even a body of
  // Ok inside K_ERR must not open a session.
  const std::vector<Case> cases = {
      {frame(zu_wire::K_HELLO, 0, 0, enc(Refusal{Refusal::Gate{"who?"}})), "Refused", "Gate: who?"},
      {frame(zu_wire::K_HELLO, 0, 0, enc(Refusal{Refusal::Schema{0x10, 0x7e57, "t"}})), "Refused",
       "Schema: server has schema 0x10, this client 0x7e57 (api t)"},
      {frame(zu_wire::K_HELLO, 0, 0, enc(Refusal{Refusal::UnknownOp{4}})), "Refused", "UnknownOp: 4"},
      {frame(zu_wire::K_HELLO, 0, 0, enc(Refusal{Refusal::NoCell{"not here"}})), "Refused", "NoCell: not here"},
      {frame(zu_wire::K_HELLO, 0, 0, enc(Refusal{Refusal::SchemaAt{1, 2, "t", "queued"}})), "DecodeError",
       "unknown Refusal variant 8"},
      {frame(zu_wire::K_HELLO, 0, 0, {}), "DecodeError", "unexpected end of data"},
      {frame(zu_wire::K_HELLO, 0, 0, {0x0B}), "DecodeError", "unknown Refusal variant 11"},
      {frame(zu_wire::K_ERR, 0, 0, enc(Refusal{Refusal::Ok{1}})), "Refused", "Ok"},
      {frame(zu_wire::K_RESP, 0, 0, enc(Refusal{Refusal::Right{"r"}})), "Refused", "Right: r"},
  };
  // The connection's number picks the row, so the page must open exactly one connection per row; a
  // retry would move every later row by one, and at() throws past the end.
  start([&](std::size_t connection, std::size_t, const Message&) {
    return DoorStep{{cases.at(connection).answer}, false};
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value result = call_once();
    EXPECT_EQ(result.member("open").member("name"), Value(cases[i].name)) << i << ": " << result;
    EXPECT_EQ(result.member("open").member("message"), Value(cases[i].message)) << i;
    // A failed hello must also close the socket. Waiting for that in each round ties an unclosed
    // connection to the row that caused it.
    EXPECT_TRUE(door_ends(i + 1)) << "the page left connection " << i << " open";
  }
  // The page sent its hello and nothing more on each.
  for (const auto& messages : host->door_messages()) EXPECT_EQ(messages.size(), 1u);
}

TEST_F(ZuNetWebConn, OpeningFailures) {
  // Both steps send nothing; they differ only in the second field, which makes the door close the
  // connection.
  start([](std::size_t connection, std::size_t, const Message&) {
    if (connection == 0) return DoorStep{{}, false};  // no answer
    return DoorStep{{}, true};                        // closes instead
  });
  Value quick = Value::object();
  quick["limit"] = 300;
  // The socket's opening shares the limit; a loaded machine took over 300 ms
  // for it, and this row is about the hello.
  Value patient = Value::object();
  patient["limit"] = 3000;
  const Value silent = call_once(patient);
  EXPECT_EQ(silent.member("open"), json(R"({"name":"Timeout","message":"no Hello answer","kind":null,"detail":null})"));
  EXPECT_TRUE(door_ends(1));
  // The limit is left at its default, because the door's close ends this attempt and not a
  // timeout.
  const Value closing = call_once();
  EXPECT_EQ(closing.member("open").member("name"), "Closed");
  EXPECT_EQ(closing.member("open").member("message"), "connection closed");

  // The next two parts never reach the script, since they fail before a websocket exists. A
  // dropped upgrade is a WireError, known at once; an unanswered one can only end by the limit.
  host->set_offline(true);  // the upgrade is dropped: the socket never opens
  const Value refused = call_once();
  EXPECT_EQ(refused.member("open").member("name"), "WireError");
  EXPECT_EQ(refused.member("open").member("message"), "connect " + host->door_url() + ": refused or unreachable");

  host->set_offline(false);
  host->set_hanging(true);  // the upgrade is never answered
  // Compare with the silent door above: both are a Timeout, but the message tells which stage ran
  // out, \"no Hello answer\" once the socket was open and \"connect\" with the address before
  // that.
  const Value hung = call_once(quick);
  EXPECT_EQ(hung.member("open").member("name"), "Timeout");
  EXPECT_EQ(hung.member("open").member("message"), "connect " + host->door_url());
}

TEST_F(ZuNetWebConn, CallFailures) {
  // `answer` builds the door's frames from the decoded request, because the reply must carry the
  // request's id to reach the waiting call.
  struct Case {
    std::function<std::vector<Message>(const Received&)> answer;
    std::string name;
    std::string message;
    // Short only where the deadline is what ends the call: a loaded machine is slow.
    int deadline_ms = 10000;
  };
  const zu::Bytes u32_7 = enc<std::uint32_t>(7);
  // In every row the hello succeeds and the call fails. A K_ERR whose body cannot be decoded, here
  // the single byte 0xFF, is still reported as Refused with a stand-alone message, since the kind
  // already says that the call failed. An Ok body inside K_ERR is a refusal as well and must not
  // pass for an answer.
  const std::vector<Case> cases = {
      {[](const Received&) { return std::vector<Message>{}; }, "Timeout", "op 1 took over 200 ms", 200},
      {[](const Received& r) { return std::vector<Message>{frame(zu_wire::K_ERR, r.header.id, 1, enc(Refusal{Refusal::Right{"nope"}}))}; },
       "Refused", "Right: nope"},
      {[](const Received& r) { return std::vector<Message>{frame(zu_wire::K_ERR, r.header.id, 1, {0xFF})}; }, "Refused",
       "Remote: bad error body"},
      {[](const Received& r) { return std::vector<Message>{frame(zu_wire::K_ERR, r.header.id, 1, enc(Refusal{Refusal::Ok{3}}))}; },
       "Refused", "Ok"},
      {[&](const Received& r) {
         // Five bytes where a u32 takes four: the value 7 decodes, and the leftover byte makes the
         // answer an error.
         zu::Bytes two = u32_7;
         two.push_back(0);
         return std::vector<Message>{frame(zu_wire::K_RESP, r.header.id, 1, two)};
       },
       "DecodeError", "trailing bytes"},
      // Exactly 16 MiB of payload is still a frame: it is read, and is too long for a u32.
      {[](const Received& r) {
         // 16 << 20 is 16777216 bytes, the largest payload allowed. The DecodeError proves that
         // the frame got through whole; if the limit were off by one, this row would end as
         // Closed.
         zu::Bytes payload(std::size_t{16} << 20, 0);
         payload[0] = 7;
         return std::vector<Message>{frame(zu_wire::K_RESP, r.header.id, 1, payload)};
       },
       "DecodeError", "trailing bytes", 30000},
      // A header announcing more than 16 MiB closes the socket.
      {[](const Received& r) {
         // The frame is built with an empty payload, so its length field starts as zero. The
         // length is stored low byte first, so setting bytes 0 and 3 gives 0x01000001, or
         // 16777217, one byte over the limit. The page must act on the header alone, as no payload
         // follows.
         Message big = frame(zu_wire::K_RESP, r.header.id, 1, {});
         big[0] = 0x01;
         big[3] = 0x01;  // 0x01000001 bytes
         return std::vector<Message>{big};
       },
       "Closed", "connection closed"},
  };
  // Index 0 is the same for every row; the row, picked by the connection's number, decides only
  // the answer to the request.
  start([&](std::size_t connection, std::size_t index, const Message& m) {
    if (index == 0) return DoorStep{{hello_ok(5)}, false};
    return DoorStep{cases.at(connection).answer(received(m)), false};
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Value arg = Value::object();
    arg["deadline"] = cases[i].deadline_ms;
    const Value result = call_once(arg);
    // The session is the one hello_ok(5) gave, handed back as text. It shows that the opening
    // worked and that the error below belongs to the call.
    EXPECT_EQ(result.member("session"), "5") << i << ": " << result;
    EXPECT_EQ(result.member("result").member("error").member("name"), Value(cases[i].name)) << i << ": " << result;
    EXPECT_EQ(result.member("result").member("error").member("message"), Value(cases[i].message)) << i;
  }
  // Includes the rows where only the call failed: the probe must close those connections too.
  EXPECT_TRUE(door_ends(cases.size()));
}

TEST_F(ZuNetWebConn, FramesSplitOverAndJoinedInMessages) {
  start([](std::size_t, std::size_t index, const Message& m) {
    if (index == 0) {
      // The hello answer in three pieces.
      const Message ok = hello_ok(0x1122334455667788ull);
      // Pieces of 1 byte, 11 bytes and the rest: the first does not even hold the whole length
      // field, so the page must keep bytes until a frame is complete.
      return DoorStep{{Message(ok.begin(), ok.begin() + 1), Message(ok.begin() + 1, ok.begin() + 12),
                       Message(ok.begin() + 12, ok.end())},
                      false};
    }
    const Received r = received(m);
    // Ids are given in sending order, starting at 1, so the request with id 3 is the last of the
    // three and all are waiting by then.
    if (r.header.id < 3) return DoorStep{};  // answered together below
    // A frame for no one, then the three answers (the last one first), cut
    // at places that are not frame boundaries.
    Message all = frame(zu_wire::K_RESP, 99, 1, enc<std::uint32_t>(1));
    // The payload is 100 times the id, sent as 300, 100, 200. A page that matched answers by
    // arrival would hand the first call 300; matching by id gives 100, 200, 300 in the order of
    // the requests.
    for (std::uint64_t id : {3, 1, 2}) {
      const Message f = frame(zu_wire::K_RESP, id, 1, enc<std::uint32_t>(static_cast<std::uint32_t>(100 * id)));
      all.insert(all.end(), f.begin(), f.end());
    }
    // The cuts at bytes 20 and 50 make single messages hold the end of one frame and the start of
    // another.
    return DoorStep{{Message(all.begin(), all.begin() + 20), Message(all.begin() + 20, all.begin() + 50),
                     Message(all.begin() + 50, all.end())},
                    false};
  });
  Value arg = Value::object();
  arg["door"] = host->door_url();
  arg["hello"] = plain_hello();
  arg["reqs"] = json("[1,2,3]");
  const Value result = call("conn_probe.js", "overlapping", arg);
  EXPECT_EQ(result.member("results"), json(R"([{"ok":100},{"ok":200},{"ok":300}])")) << result;
}

TEST_F(ZuNetWebConn, Streams) {
  const auto item = [](std::uint64_t id, std::uint32_t v) { return frame(zu_wire::K_ITEM, id, 0, enc(v)); };
  // The op number picks the behaviour of each stream: 4 sends three items and ends, 5 stays quiet,
  // 6 is refused and 7 sends more items than the page reads.
  start([&](std::size_t, std::size_t index, const Message& m) {
    if (index == 0) return DoorStep{{hello_ok(1)}, false};
    const Received r = received(m);
    if (r.header.kind == zu_wire::K_SUB && r.header.op == 4) {
      Message last = item(r.header.id, 12);
      const Message end = zu_wire::codec::end_frame(r.header.id);
      last.insert(last.end(), end.begin(), end.end());  // an item and the end in one message
      return DoorStep{{item(r.header.id, 10), item(r.header.id, 11), last}, false};
    }
    if (r.header.kind == zu_wire::K_SUB && r.header.op == 6) {
      // The item goes to stream 2, not to the stream that asked. Stream 2 was quiet until now, so
      // its item arrives only once stream 3 is subscribed, just ahead of that stream's refusal.
      return DoorStep{{item(2, 20), frame(zu_wire::K_ERR, r.header.id, 6, enc(Refusal{Refusal::Right{"nope"}}))}, false};
    }
    if (r.header.kind == zu_wire::K_SUB && r.header.op == 7) {
      return DoorStep{{item(r.header.id, 30), item(r.header.id, 31), item(r.header.id, 32)}, false};
    }
    if (r.header.kind == zu_wire::K_REQ) return DoorStep{{frame(zu_wire::K_RESP, r.header.id, 1, enc<std::uint32_t>(99))}, false};
    // Reached by the subscription to op 5 and by the page's cancels, neither of which gets an
    // answer.
    return DoorStep{};
  });
  Value arg = Value::object();
  arg["door"] = host->door_url();
  arg["hello"] = plain_hello();
  const Value out = call("conn_probe.js", "streams", arg);
  // A read past the end shows as \"(undefined)\". The raw strings with that text use the delimiter
  // j, because the text holds a closing parenthesis followed by a quote, which would end a plain
  // R\"( string early.
  EXPECT_EQ(out.member("a"), json(R"j([{"ok":10},{"ok":11},{"ok":12},{"ok":"(undefined)"}])j")) << out;
  EXPECT_EQ(out.member("bQuiet").member("error").member("message"), "no item");
  EXPECT_EQ(out.member("b"), json(R"({"ok":20})"));  // still open after the quiet read
  // The refusal is given to one read only; the read after it finds the stream ended and not the
  // same error again.
  EXPECT_EQ(out.member("c").member("error").member("message"), "Right: nope");
  EXPECT_EQ(out.member("cAfter"), json(R"j({"ok":"(undefined)"})j"));
  // The door sent 30, 31 and 32, and the page left after two. The third item has no reader any
  // more and must not disturb the call that follows.
  EXPECT_EQ(out.member("d"), json("[30,31]"));
  EXPECT_EQ(out.member("streamsLeft"), Value(0));
  EXPECT_EQ(out.member("call"), json(R"({"ok":99})"));

  // The door saw: hello, four subscriptions with their requests, one cancel
  // for the stream closed twice, one for the stream left early, and the call.
  const auto doors = host->door_messages();
  ASSERT_EQ(doors.size(), 1u);
  std::vector<std::string> seen;
  // Starts at 1 to leave out the hello. Each later message is noted as kind/id/op, so one
  // comparison covers both what was sent and in which order.
  for (std::size_t i = 1; i < doors[0].size(); ++i) {
    const Received r = received(doors[0][i]);
    seen.push_back(std::to_string(r.header.kind) + "/" + std::to_string(r.header.id) + "/" + std::to_string(r.header.op));
    if (r.header.kind == zu_wire::K_SUB) {
      // The requests were chosen equal to the stream ids, so a payload sent under the wrong id
      // would be seen here.
      EXPECT_EQ(r.payload, enc<std::uint32_t>(static_cast<std::uint32_t>(r.header.id)));
    }
    if (r.header.kind == zu_wire::K_END) {
      EXPECT_TRUE(r.payload.empty());
    }
  }
  // Kind 5 is a subscription, 7 an end and 1 a request. Streams 1 and 3 were ended by the door, so
  // no cancel goes out for them; 2 and 4 were left by the page and get one each, with the op they
  // were opened with. The call takes id 5, as streams and calls share one count.
  EXPECT_EQ(seen, (std::vector<std::string>{"5/1/4", "5/2/5", "5/3/6", "7/2/5", "5/4/7", "7/4/7", "1/5/1"}));
}

TEST_F(ZuNetWebConn, AClosedConnectionEndsItsStreams) {
  // Only the hello is answered, so no item and no end frame can finish the stream: what ends it is
  // the connection.
  start([](std::size_t, std::size_t index, const Message&) {
    if (index == 0) return DoorStep{{hello_ok(1)}, false};
    return DoorStep{};
  });
  Value arg = Value::object();
  arg["door"] = host->door_url();
  arg["hello"] = plain_hello();
  const Value out = call("conn_probe.js", "streamClosed", arg);
  // The close is reported once, as an error, to the first read; the next one sees an ordinary end.
  // That lets a reader tell a lost connection from a stream the door finished.
  EXPECT_EQ(out.member("first").member("error").member("message"), "connection closed");
  EXPECT_EQ(out.member("first").member("error").member("name"), "Closed");
  EXPECT_EQ(out.member("after"), json(R"j({"ok":"(undefined)"})j"));
  EXPECT_EQ(out.member("late").member("message"), "connection closed");
}

// Puts frames end to end with nothing between them. The length in each header is then all the page
// has to find where the next one starts.
Message joined(const std::vector<Message>& frames) {
  Message all;
  for (const Message& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// Sixteen calls wait on one connection while the door answers in a hostile
// order: each ends with its own answer (the door echoes the request) or with
// the failure the case names, and the connection keeps no call behind.
TEST_F(ZuNetWebConn, HostileOrdersOfFrames) {
  constexpr std::size_t kCalls = 16;
  using Requests = std::vector<Received>;
  // Sends the request's own payload back, so each call's right answer differs from the others and
  // a mix-up between ids shows up as a wrong number.
  const auto echo = [](const Received& r) { return frame(zu_wire::K_RESP, r.header.id, 1, r.payload); };
  const auto echoes = [&](const Requests& rs) {
    std::vector<Message> out;
    for (const Received& r : rs) out.push_back(echo(r));
    return out;
  };
  const auto half = [&](const Requests& rs) {
    // Nine bytes are too few for a whole frame, so no call may be answered from them.
    const Message f = echo(rs.front());
    return Message(f.begin(), f.begin() + 9);
  };
  struct Case {
    std::string name;
    std::function<DoorStep(const Requests&)> burst;  // once every request is in
    std::string expect;                              // "own", or the failure of every call
    // Used for the text message: it answers calls 1 and 2 with 5 while they wait. The page must
    // ignore text, or those two calls would end with 5 instead of 100 and 101.
    std::optional<DoorStep> first = std::nullopt;    // after the first request
  };
  // One connection per row, picked by its number as in the tests above. After the messages, a
  // DoorStep takes in order: close, send as text, the close reason, and drop without a close.
  const std::vector<Case> cases = {
      {"frames for ids never sent",
       [&](const Requests& rs) {
         // The sixteen calls have ids 1 to 16, so 996 to 999 match none of them. The error with id
         // 0 is the kind of frame that could be taken for a failure of the whole connection; the
         // calls must still get their answers after it.
         std::vector<Message> out = {
             frame(zu_wire::K_RESP, 999, 1, enc<std::uint32_t>(1)),
             frame(zu_wire::K_ERR, 998, 1, enc(Refusal{Refusal::Right{"no"}})),
             frame(zu_wire::K_ITEM, 997, 1, enc<std::uint32_t>(1)), zu_wire::codec::end_frame(996),
             frame(zu_wire::K_ERR, 0, 0, enc(Refusal{Refusal::Right{"no"}}))};
         for (Message& m : echoes(rs)) out.push_back(std::move(m));
         return DoorStep{out};
       },
       "own"},
      {"each answer twice, then a wrong one",
       [&](const Requests& rs) {
         // The first answer settles a call and takes its id out of use, so the repeats and the
         // final wrong value of 1 fall on ids nobody waits for.
         std::vector<Message> out = echoes(rs);
         for (Message& m : echoes(rs)) out.push_back(std::move(m));
         for (const Received& r : rs) out.push_back(frame(zu_wire::K_RESP, r.header.id, 1, enc<std::uint32_t>(1)));
         return DoorStep{out};
       },
       "own"},
      {"answers in reverse order",
       [&](const Requests& rs) {
         std::vector<Message> out = echoes(rs);
         std::reverse(out.begin(), out.end());
         return DoorStep{out};
       },
       "own"},
      {"a second hello and kinds only a client sends",
       [&](const Requests& rs) {
         // None of these frames has the id of a waiting call, and each must be skipped by its
         // length. A page that closed on an unknown kind such as 200 would fail all sixteen calls.
         std::vector<Message> out = {hello_ok(9), frame(zu_wire::K_REQ, 999, 1, enc<std::uint32_t>(1)),
                                     frame(zu_wire::K_SUB, 998, 1, enc<std::uint32_t>(1)),
                                     frame(4, 997, 1, {}), frame(200, 996, 1, {})};
         for (Message& m : echoes(rs)) out.push_back(std::move(m));
         return DoorStep{out};
       },
       "own"},
      {"every answer in one message", [&](const Requests& rs) { return DoorStep{{joined(echoes(rs))}}; }, "own"},
      {"answers cut into 7-byte messages",
       [&](const Requests& rs) {
         const Message all = joined(echoes(rs));
         std::vector<Message> out;
         for (std::size_t at = 0; at < all.size(); at += 7) {
           // The last piece is whatever remains, so min keeps the end inside the buffer.
           const std::size_t end = std::min(all.size(), at + 7);
           out.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(end));
         }
         return DoorStep{out};
       },
       "own"},
      {"a text message holding wrong answers first", [&](const Requests& rs) { return DoorStep{echoes(rs)}; }, "own",
       DoorStep{{joined({frame(zu_wire::K_RESP, 1, 1, enc<std::uint32_t>(5)),
                         frame(zu_wire::K_RESP, 2, 1, enc<std::uint32_t>(5))})},
                false, true}},
      {"half a frame, then a close", [&](const Requests& rs) { return DoorStep{{half(rs)}, true}; }, "Closed"},
      {"half a frame, then a close with a reason",
       [&](const Requests& rs) { return DoorStep{{half(rs)}, true, false, "going away"}; }, "Closed"},
      {"half a frame, then a drop",
       [&](const Requests& rs) { return DoorStep{{half(rs)}, false, false, {}, true}; }, "Closed"},
      {"silence", [](const Requests&) { return DoorStep{}; }, "Timeout"},
      {"a length far beyond what arrives",
       [&](const Requests& rs) {
         Message big = frame(zu_wire::K_RESP, rs.front().header.id, 1, zu::Bytes(10, 0));
         // The third length byte counts units of 65536, so 0x10 adds 1048576 to the 10 already
         // there. That is below the 16 MiB limit, so the page may not close; it has to wait for
         // bytes that never come until the deadlines end the calls.
         big[2] = 0x10;  // 1 MiB and 10 bytes announced, 10 sent
         return DoorStep{{big}};
       },
       "Timeout"},
      {"client kinds for the calls' own ids",
       [&](const Requests& rs) {
         std::vector<Message> out;
         // The id matches a waiting call this time, but the kind is no answer. That call fails at
         // once, where the same kind with an unknown id is only skipped.
         for (const Received& r : rs) out.push_back(frame(zu_wire::K_REQ, r.header.id, 1, r.payload));
         return DoorStep{out};
       },
       "Refused"},
      {"stream frames for the calls' own ids",
       [&](const Requests& rs) {
         std::vector<Message> out;
         for (const Received& r : rs) {
           // Odd ids get an item and even ids an end, so both stream kinds are tried against plain
           // calls in one run.
           out.push_back(r.header.id % 2 ? frame(zu_wire::K_ITEM, r.header.id, 1, r.payload)
                                         : zu_wire::codec::end_frame(r.header.id));
         }
         return DoorStep{out};
       },
       "Refused"},
  };
  // Guards `seen`, which the script fills one request at a time across calls to it.
  std::mutex mutex;
  std::map<std::size_t, Requests> seen;
  start([&](std::size_t connection, std::size_t index, const Message& m) {
    if (index == 0) return DoorStep{{hello_ok(5)}, false};
    std::lock_guard lock(mutex);
    Requests& rs = seen[connection];
    rs.push_back(received(m));
    const Case& c = cases.at(connection);
    // Holding everything back until the sixteenth request makes sure that all calls are waiting
    // when the burst arrives; answering sooner would leave fewer calls open to a mix-up.
    if (rs.size() == kCalls) return c.burst(rs);
    if (rs.size() == 1 && c.first) return *c.first;
    return DoorStep{};
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Value arg = Value::object();
    arg["door"] = host->door_url();
    arg["hello"] = plain_hello();
    arg["n"] = static_cast<double>(kCalls);
    // Short only where the deadline is what ends the calls: a loaded machine is slow.
    arg["deadline"] = c.expect == "Timeout" ? 300 : 10000;
    const Value out = call("conn_probe.js", "hostile", arg);
    // An ASSERT, since the loop below reads sixteen elements.
    ASSERT_EQ(out.member("results").size(), kCalls) << c.name << ": " << out;
    for (std::size_t k = 0; k < kCalls; ++k) {
      const Value& result = out.member("results").element(k);
      if (c.expect == "own") {
        // Call k sends 100 + k, so the first must get back 100 and the last 115.
        EXPECT_EQ(result, json(R"({"ok":)" + std::to_string(100 + k) + "}")) << c.name << ", call " << k;
      } else {
        EXPECT_EQ(result.member("error").member("name"), Value(c.expect)) << c.name << ", call " << k << ": " << result;
      }
    }
    // Settled and timed-out calls alike must be taken out of the waiting table, or a long-lived
    // connection would grow with each one.
    EXPECT_EQ(out.member("waiting"), Value(0)) << c.name;
    // The row that announces 1 MiB is the telling one: setting that much aside on the word of the
    // header would pass this bound of 64 KiB.
    EXPECT_LT(out.member("buffer").as_double(), 65536) << c.name;
  }
}

// One message may carry many frames; once they are read, the connection
// keeps no buffer of the message's size (frames are at most 16 MiB, a message
// has no bound). Two frames of 1 MiB show it as well as larger ones.
TEST_F(ZuNetWebConn, ALargeMessageLeavesNoLargeBuffer) {
  start([](std::size_t, std::size_t index, const Message& m) {
    if (index == 0) return DoorStep{{hello_ok(5)}, false};
    const Received r = received(m);
    std::vector<Message> frames;
    // Id 999 belongs to no call, so both large frames are read and dropped, and only the small one
    // after them settles the call.
    for (int k = 0; k < 2; ++k) frames.push_back(frame(zu_wire::K_RESP, 999, 1, zu::Bytes(std::size_t{1} << 20, 0)));
    frames.push_back(frame(zu_wire::K_RESP, r.header.id, 1, r.payload));
    return DoorStep{{joined(frames)}, false};
  });
  Value arg = Value::object();
  arg["door"] = host->door_url();
  arg["hello"] = plain_hello();
  arg["n"] = 1;
  arg["deadline"] = 10000;
  const Value out = call("conn_probe.js", "hostile", arg);
  EXPECT_EQ(out.member("results"), json(R"([{"ok":100}])")) << out;
  // The message was more than 2 MiB, so a buffer still sized for it would be over this bound of 1
  // MiB.
  EXPECT_LT(out.member("buffer").as_double(), 1 << 20) << out;
}

// Waits longer than the browser's timers hold (2^31 ms) are waited, not run
// at once: a connection's limits, a call's deadline, a stream's item limit
// and a link's waits.
TEST_F(ZuNetWebConn, WaitsBeyondTheBrowsersTimerRangeAreKept) {
  // With no hello answer and no upgrade, only a timer could end these waits. Browser timers given
  // a delay past their range fire at once, which would show up here as an early end.
  start([](std::size_t, std::size_t, const Message&) { return DoorStep{{}, false}; });  // never answers
  // Hanging holds every request: the probe is loaded by the first round.
  for (const bool hanging : {false, true}) {
    host->set_hanging(hanging);  // the hello, or else the upgrade, is never answered
    Value arg = Value::object();
    arg["door"] = host->door_url();
    arg["hello"] = plain_hello();
    arg["waitMs"] = 500;
    const Value out = call("conn_probe.js", "longWaits", arg);
    EXPECT_EQ(out, json(R"({"open":false,"call":false,"item":false,"tries":1,"stale":0})")) << hanging;
  }
}

// Fixture for the link tests, which start no door of their own: they need just a blank page to run
// the link probe in.
class ZuNetWebLink : public BrowserTest {
 protected:
  void SetUp() override { open_blank(); }
};

TEST_F(ZuNetWebLink, WaitsLinesAndRetryRules) {
  const Value out = call("link_probe.js", "waitsAndLines");
  // The wait doubles from the second entry on and stops at 20 seconds: 16000 doubled would be
  // 32000, so the cap applies. The custom row does the same with other bounds, where 20 doubled is
  // cut to 25.
  EXPECT_EQ(out.member("waits"), json("[1000,1000,2000,4000,8000,16000,20000,20000,20000]"));
  EXPECT_EQ(out.member("custom"), json("[10,20,25,25]"));
  EXPECT_EQ(out.member("lines"), json(R"(["idle","finding the cell","live","live, nothing for 61 s",
    "reconnecting in 3 s (try 2): down","refused: Gate: no","failed: 3 tries: down"])"));
  EXPECT_EQ(out.member("retry"), json("[false,false,false,false,true,true,true,true,true]"));
  // Failing to find or start a cell is no wire error, hence isWire is false here and true for the
  // four error types below.
  EXPECT_EQ(out.member("unreachable"), json(R"([
    {"message":"notes@2 not reachable: no replica","isWire":false},
    {"message":"notes@2 not reachable: net.find NoReplica; door down","isWire":false},
    {"message":"notes@2 could not start: notes-cell failed (notes -> store): build failed","isWire":false}])"));
  // Only Refused has a kind. With no detail its message is the kind alone, \"Gate\", without the
  // colon seen in messages such as \"Gate: who?\".
  EXPECT_EQ(call("link_probe.js", "errors"), json(R"([
    {"name":"Timeout","message":"t","kind":null,"detail":null,"isWire":true},
    {"name":"Closed","message":"c","kind":null,"detail":null,"isWire":true},
    {"name":"DecodeError","message":"d","kind":null,"detail":null,"isWire":true},
    {"name":"Refused","message":"Gate","kind":"Gate","detail":null,"isWire":true}])"));
}

// Keeps only the display line of each state, in order. Times and waits vary or are checked on
// their own, so they stay out of the comparison.
std::vector<std::string> states_of(const Value& states) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < states.size(); ++i) out.push_back(text_of(states.element(i).member("line")));
  return out;
}

TEST_F(ZuNetWebLink, ARefusalEndsTheLinkAtOnce) {
  const Value out = call("link_probe.js", "refusedAtOnce");
  EXPECT_TRUE(out.member("conn").is_null());
  // One try and no \"reconnecting\" line: a refusal is an answer, and asking again would not
  // change it, unlike a network failure.
  EXPECT_EQ(out.member("tries"), Value(1));
  EXPECT_EQ(states_of(out.member("states")),
            (std::vector<std::string>{"finding the cell", "refused: Gate: not on the list"}));
}

TEST_F(ZuNetWebLink, NetworkFailuresWaitLongerEachTimeUntilTheTriesRunOut) {
  const Value out = call("link_probe.js", "triesRunOut");
  const Value& states = out.member("states");
  // Three tries have two waits between them; the third failure ends the link instead of starting
  // another wait. The lines round a wait up to full seconds, so 40 ms and 80 ms both read as 1 s,
  // and the real values are checked below.
  EXPECT_EQ(states_of(states), (std::vector<std::string>{
                                   "finding the cell",
                                   "reconnecting in 1 s (try 1): connect ws://door: refused or unreachable",
                                   "finding the cell",
                                   "reconnecting in 1 s (try 2): connect ws://door: refused or unreachable",
                                   "finding the cell",
                                   "failed: 3 tries: connect ws://door: refused or unreachable",
                               }));
  EXPECT_EQ(states.element(1).member("wait_ms"), Value(40));
  EXPECT_EQ(states.element(3).member("wait_ms"), Value(80));
  // The waits were really waited.
  EXPECT_GE(states.element(2).member("t").as_double() - states.element(1).member("t").as_double(), 35);
  EXPECT_GE(states.element(4).member("t").as_double() - states.element(3).member("t").as_double(), 75);
}

TEST_F(ZuNetWebLink, FollowGoesStaleReconnectsAndStopsAtARefusal) {
  const Value out = call("link_probe.js", "followStream");
  EXPECT_EQ(out.member("items"), json("[1,2,3]"));
  // The first stream ends and is followed by a reconnect, the second is refused. Each of the two
  // connections must be closed, whichever way its stream finished.
  EXPECT_EQ(out.member("connections"), Value(2));
  EXPECT_EQ(out.member("closes"), Value(2));
  EXPECT_EQ(out.member("final").member("state"), "refused");
  EXPECT_EQ(states_of(out.member("states")), (std::vector<std::string>{
                                                 "finding the cell",
                                                 "live",
                                                 "live, nothing for 0 s",  // 20 ms quiet
                                                 "live, nothing for 0 s",  // 40 ms quiet
                                                 "live",
                                                 "live, nothing for 0 s",
                                                 "live",
                                                 "reconnecting in 1 s (try 1): stream ended",
                                                 "finding the cell",
                                                 "live",
                                                 "refused: Right: revoked",
                                             }));
  const Value& states = out.member("states");
  // The quiet time is reported in steps of 20 ms. The lines show full seconds and read 0 s for
  // both, so only these values tell the two states apart.
  EXPECT_EQ(states.element(2).member("quiet_ms"), Value(20));
  EXPECT_EQ(states.element(3).member("quiet_ms"), Value(40));
  EXPECT_EQ(states.element(5).member("quiet_ms"), Value(20));  // an item set the quiet time back
  EXPECT_EQ(states.element(7).member("attempt"), Value(1));  // items set the count back
  EXPECT_EQ(states.element(7).member("wait_ms"), Value(30));
}

TEST_F(ZuNetWebLink, StopEndsTheLinkIdle) {
  // Stopping must cut a running wait short; otherwise the link would reach idle only when the wait
  // was over.
  const Value waiting = call("link_probe.js", "stopDuringWait");
  EXPECT_EQ(waiting.member("final"), json(R"({"state":"idle"})"));
  EXPECT_LT(waiting.member("tookMs").as_double(), 5000);  // not the minute's wait
  const Value following = call("link_probe.js", "stopWhileFollowing");
  EXPECT_EQ(following.member("final"), json(R"({"state":"idle"})"));
  // Stopping closes the stream, but that must not count as a failure: the states go from live to
  // idle with no \"reconnecting\" between them.
  EXPECT_EQ(states_of(following.member("states")), (std::vector<std::string>{"finding the cell", "live", "idle"}));
}

}  // namespace
}  // namespace zu_net_web_test
