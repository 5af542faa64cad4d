/*
 * Runs lookups against in-process test cells that play the finder. find_blocking takes its finder
 * list from the environment at the time of the call, so each test sets the variables first;
 * find_with takes finders, proof source and limits directly. Finders are tried in list order until
 * one answers. The result has two layers: an empty optional means no finder answered, while an
 * inner error is a finder's own answer. The last tests cover replica choice and the two wait
 * calculations, which need no cell.
 */
#include "zu_wire/find.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "zu_testing/scoped_env.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace zu_wire::find {
namespace {

using namespace std::chrono_literals;
using codec::Refusal;
using zu_wire_testing::Act;
using zu_wire_testing::HelloSeen;
using zu_testing::ScopedEnv;
using zu_wire_testing::TestCell;

// Fixes the two middle strings so that tests vary just the address, the schema and healthy_ms.
Replica replica(std::string addr, std::uint64_t schema, std::uint32_t healthy_ms) {
  return Replica{std::move(addr), std::string(64, 'a'), "1.0.0", schema, healthy_ms};
}

// The handler captures the answer by value, because it runs long after this parameter is gone.
zu_wire_testing::CellConfig answering(FindAnswer answer) {
  return zu_wire_testing::finder_config([answer](const FindReq&) -> std::optional<FindAnswer> { return answer; });
}

std::vector<std::string> texts(const std::vector<tcp::SockAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.text());
  return out;
}

TEST(WireFind, FinderListFromTheEnvironment) {
  ScopedEnv env;
  env.unset("ZU_DOOR_PORT");
  // Entries are trimmed, and one that is not a numeric address with a port is dropped: "kitchen"
  // goes, the IPv6 entry stays.
  env.set("ZU_NET_FIND", " 10.0.0.5:7700 ,kitchen, [::1]:7701");
  EXPECT_EQ(texts(finders()), (std::vector<std::string>{"10.0.0.5:7700", "[::1]:7701"}));
  // A list that has text but no usable entry gives no finders. It does not fall back to the local
  // door, unlike the blank values below.
  env.set("ZU_NET_FIND", "kitchen,,10.0.0.5");
  EXPECT_TRUE(finders().empty());
  env.set("ZU_NET_FIND", "");
  EXPECT_EQ(texts(finders()), std::vector<std::string>{"127.0.0.1:7700"});
  // Whitespace alone counts as blank, so the default applies, now with the port from ZU_DOOR_PORT
  // in place of 7700.
  env.set("ZU_NET_FIND", " \t\n");
  env.set("ZU_DOOR_PORT", "7801");
  EXPECT_EQ(texts(finders()), std::vector<std::string>{"127.0.0.1:7801"});
  env.unset("ZU_NET_FIND");
  EXPECT_EQ(texts(finders()), std::vector<std::string>{"127.0.0.1:7801"});
}

TEST(WireFind, AsksTheFinderWithABareHelloAndNoProof) {
  ScopedEnv env;
  // Declared before the cell so that it outlives the handler that writes to it through a
  // reference.
  std::vector<FindReq> asked;
  TestCell finder(zu_wire_testing::finder_config([&asked](const FindReq& req) -> std::optional<FindAnswer> {
    asked.push_back(req);
    return FindReply{{replica("10.0.0.9:7700", 5, 0)}, false};
  }));
  env.set("ZU_NET_FIND", finder.addr());
  auto answer = find_blocking("cam.feed", 3);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->replicas.at(0).addr, "10.0.0.9:7700");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (FindReq{"cam.feed", 3}));
  const auto hello = finder.hellos().at(0);
  // The default hello is the bare form, which has no extension and is therefore read as version 1.
  EXPECT_EQ(hello.ext.ext_version, 1u);
  EXPECT_EQ(hello.hello.api, "net.find");
  EXPECT_EQ(hello.hello.version, 1u);
  // Pins the schema value announced for net.find; a change to it would show up here.
  EXPECT_EQ(hello.hello.schema, 0xe3ef4bbd3bf3ddd8u);
  EXPECT_TRUE(hello.hello.proof.empty());  // nothing registered in this process
  EXPECT_FALSE(hello.hello.spawn);
}

TEST(WireFind, CurrentFormSendsTheOneEntryTable) {
  ScopedEnv env;
  TestCell finder(answering(FindReply{}));
  env.set("ZU_NET_FIND", finder.addr());
  ASSERT_TRUE(find_blocking("x", 1, blocking::HelloForm::Current).has_value());
  const auto hello = finder.hellos().at(0);
  // The current form announces version 3 and a deadline of 1000 ms, the same second after which a
  // silent finder is given up below.
  EXPECT_EQ(hello.ext, (codec::HelloExt{3, 1000}));
  ASSERT_EQ(hello.table.ops.size(), 1u);
  EXPECT_EQ(hello.table, op_hashes<NetFind>());
}

TEST(WireFind, TheDoorIsTheFinderByDefault) {
  ScopedEnv env;
  TestCell door(answering(FindReply{{replica("127.0.0.1:9", 1, 0)}, true}));
  env.unset("ZU_NET_FIND");
  env.set("ZU_DOOR_PORT", std::to_string(door.port()));
  auto answer = find_blocking("x", 1);
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_TRUE((*answer)->spawned);
}

// NotFound is a real answer. Going on to the next finder would hide it, so the second cell must
// not even see a connection.
TEST(WireFind, FirstAnswerEndsTheLookupEvenNotFound) {
  ScopedEnv env;
  TestCell first(answering(zu::unexpected(FindError{FindError::NotFound{}})));
  TestCell second(answering(FindReply{{replica("10.0.0.1:1", 1, 0)}, false}));
  env.set("ZU_NET_FIND", first.addr() + "," + second.addr());
  auto answer = find_blocking("x", 1);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), FindError{FindError::NotFound{}});
  EXPECT_EQ(second.connections(), 0u);
}

// A finder's error comes back whole in the inner result, with its chain and cause, instead of
// being turned into "no answer".
TEST(WireFind, FinderErrorsAreAnswers) {
  ScopedEnv env;
  const FindError failed{FindError::StartFailed{"db", {"app", "db"}, "exit 1"}};
  TestCell finder(answering(zu::unexpected(failed)));
  env.set("ZU_NET_FIND", finder.addr());
  auto answer = find_blocking("app", 1);
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error(), failed);
}

TEST(WireFind, SilentHelloIsSkippedAfterOneSecond) {
  ScopedEnv env;
  auto silent_config = answering(FindReply{});
  // The cell takes the hello and then says nothing, so just the time limit can move the lookup on.
  silent_config.on_hello = [](const HelloSeen&) { return Act::stall(); };
  TestCell silent(silent_config);
  TestCell second(answering(FindReply{{replica("10.0.0.2:2", 1, 0)}, false}));
  env.set("ZU_NET_FIND", silent.addr() + "," + second.addr());
  const auto start = std::chrono::steady_clock::now();
  auto answer = find_blocking("x", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->replicas.at(0).addr, "10.0.0.2:2");
  // The lower bound shows that the finder was given its second before being skipped; 900 ms leaves
  // some slack for timing.
  EXPECT_GE(took, 900ms);
}

TEST(WireFind, UnusableFindersAreSkippedSilently) {
  ScopedEnv env;
  std::string gone;
  {
    TestCell closed(answering(FindReply{}));
    gone = closed.addr();
  }
  auto refusing_config = answering(FindReply{});
  refusing_config.on_hello = [](const HelloSeen&) { return Act::refuse(Refusal{Refusal::Gate{"who are you"}}); };
  TestCell refusing(refusing_config);
  auto garbling_config = answering(FindReply{});
  // A result starts with index 0 or 1, so the single byte 07 cannot be decoded as an answer.
  garbling_config.on_call = [](const zu_wire_testing::CallSeen&) { return Act::reply(zu::Bytes{0x07}); };
  TestCell garbling(garbling_config);
  auto closing_config = answering(FindReply{});
  closing_config.on_call = [](const zu_wire_testing::CallSeen&) { return Act::close(); };
  TestCell closing(closing_config);
  TestCell good(answering(FindReply{{replica("10.0.0.3:3", 1, 0)}, false}));

  // Four ways to fail in one list: nobody there, a refused hello, an unreadable reply and a
  // connection closed during the call. None of them counts as an answer, and none may write to
  // stderr.
  env.set("ZU_NET_FIND", gone + "," + refusing.addr() + "," + garbling.addr() + "," + closing.addr());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(find_blocking("x", 1).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The same failures ahead of a working finder must not stop the lookup from reaching it.
  env.set("ZU_NET_FIND", refusing.addr() + "," + garbling.addr() + "," + good.addr());
  auto answer = find_blocking("x", 1);
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->replicas.at(0).addr, "10.0.0.3:3");
}

// Finders that hold the lookup: each trickles its answers one byte per
// 100 ms, far within any per-read limit.
TEST(WireFind, TricklingFindersCannotStretchTheLookup) {
  // Splits a frame into one-byte pieces. Each read makes progress, so a limit that restarts with
  // every read would not fire; the lookup has to measure total time.
  const auto trickle_all = [](const zu::Bytes& frame) {
    std::vector<zu::Bytes> pieces;
    for (const std::uint8_t byte : frame) pieces.push_back(zu::Bytes{byte});
    return Act::trickle(std::move(pieces), 100ms);
  };
  auto slow_hello = answering(FindReply{{replica("10.0.0.1:1", 1, 0)}, false});
  slow_hello.on_hello = [&](const HelloSeen&) {
    // The frame is a 17-byte header plus 2 payload bytes, so 19 pieces at 100 ms take nearly two
    // seconds, well past the limits below.
    return trickle_all(zu_wire_testing::frame_bytes(K_HELLO, 0, 0, codec::enc(Refusal{Refusal::Ok{1}})));
  };
  auto slow_call = answering(FindReply{});
  slow_call.on_call = [&](const zu_wire_testing::CallSeen& call) {
    // The hello is answered normally here, and the delay begins with the call's response. It
    // echoes the call's id so that it would match the request if it were ever complete.
    const FindAnswer answer = FindReply{{replica("10.0.0.2:2", 1, 0)}, false};
    return trickle_all(zu_wire_testing::frame_bytes(K_RESP, call.id, 1, codec::enc(answer)));
  };
  TestCell hello_cell(slow_hello);
  TestCell call_cell(slow_call);
  const LookupLimits limits{300ms, 400ms, 600ms};

  struct Case {
    const char* name;
    std::vector<tcp::SockAddr> finders;
  };
  for (const auto& c : {Case{"hello", {hello_cell.sock_addr()}}, Case{"call", {call_cell.sock_addr()}},
                        Case{"whole", {call_cell.sock_addr(), call_cell.sock_addr(), call_cell.sock_addr()}}}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(find_with(c.finders, {}, "x", 1, blocking::HelloForm::Bare, limits).has_value()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
  }
}

TEST(WireFind, LimitsTooLongToReachMeanNone) {
  const FindReply reply{{replica("10.0.0.1:1", 1, 0)}, false};
  TestCell finder(answering(reply));
  // Adding this duration to the current time would overflow the clock's time point. Such a limit
  // has to count as no limit, not as a deadline already past.
  constexpr auto kNone = std::chrono::nanoseconds::max();
  auto answer = find_with({finder.sock_addr()}, {}, "x", 1, blocking::HelloForm::Bare, LookupLimits{kNone, kNone, kNone});
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(**answer, reply);
}

TEST(WireFind, EmptyFinderListAnswersNothingAtOnce) {
  ScopedEnv env;
  // The one entry has no usable address, so the list is empty and there is nobody to ask.
  env.set("ZU_NET_FIND", "nothing-here");
  EXPECT_FALSE(find_blocking("x", 1).has_value());
}

TEST(WireFind, EachFinderGetsAFreshProof) {
  auto refusing_config = answering(FindReply{});
  refusing_config.on_hello = [](const HelloSeen&) { return Act::refuse(Refusal{Refusal::NoCell{"none"}}); };
  TestCell refusing(refusing_config);
  auto good_config = answering(FindReply{});
  good_config.on_hello = [](const HelloSeen&) { return Act::accept(); };  // the bytes are no real proof
  TestCell good(good_config);
  int made = 0;
  // Returns a different byte on each call, so the hellos show how often it ran. The first finder
  // gets 1 and refuses; the second must get 2, not a reused 1.
  const ProofSource source = [&made] {
    ++made;
    return zu::Bytes{static_cast<std::uint8_t>(made)};
  };
  auto answer = find_with({refusing.sock_addr(), good.sock_addr()}, source, "x", 1, blocking::HelloForm::Bare);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(refusing.hellos().at(0).hello.proof, zu::Bytes{1});
  EXPECT_EQ(good.hellos().at(0).hello.proof, zu::Bytes{2});
}

// set() reports whether its source was taken. Once one is in place, later calls return false and
// proof() keeps using the first. An unset slot gives empty bytes.
TEST(WireFind, ProofSlotKeepsTheFirstSource) {
  ProofSlot slot;
  EXPECT_FALSE(slot.is_set());
  EXPECT_TRUE(slot.proof().empty());
  EXPECT_TRUE(slot.set([] { return zu::Bytes{1}; }));
  EXPECT_FALSE(slot.set([] { return zu::Bytes{2}; }));
  EXPECT_EQ(slot.proof(), zu::Bytes{1});

  ProofSlot raced;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (std::uint8_t i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. The slot and
    // the counter are shared by reference, which the joins below make valid.
    threads.emplace_back([&raced, &won, i] {
      if (raced.set([i] { return zu::Bytes{i}; })) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  // Which thread wins is not fixed, so the test checks the size of the proof and not its content.
  EXPECT_EQ(raced.proof().size(), 1u);
}

TEST(WireFind, ReplicasOfTheSchemaMostRecentlyHealthyFirst) {
  // X has the lowest healthy_ms but another schema, so it is left out. B and C tie at 10 and keep
  // their order in the reply, and A with 50 comes last.
  const FindReply reply{{replica("A", 0xff, 50), replica("X", 0xee, 0), replica("B", 0xff, 10),
                         replica("C", 0xff, 10)},
                        false};
  std::vector<std::string> order;
  for (const auto& r : replicas_for(reply, 0xff)) order.push_back(r.addr);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_TRUE(replicas_for(reply, 0x01).empty());
}

// The wait is 250 ms doubled per attempt and capped at 2000 ms. It is returned only while the time
// since the start plus the wait stays within the budget; otherwise the result is nullopt and the
// caller has to stop.
TEST(WireFind, RetryWaitDoublesWithinTheBudget) {
  ScopedEnv env;
  env.unset("ZU_WIRE_RETRY_MS");
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(retry_wait(now, 0), 250ms);
  EXPECT_EQ(retry_wait(now, 1), 500ms);
  EXPECT_EQ(retry_wait(now, 2), 1000ms);
  EXPECT_EQ(retry_wait(now, 3), 2000ms);
  EXPECT_EQ(retry_wait(now, 7), 2000ms);
  // Doubling four billion times would overflow, so the cap has to hold for huge attempt numbers
  // too.
  EXPECT_EQ(retry_wait(now, 4'000'000'000u), 2000ms);
  EXPECT_EQ(retry_wait(now - 11s, 0), 250ms);
  // After 11 s a wait of 250 ms still fits the default budget, but 2000 ms does not.
  EXPECT_EQ(retry_wait(now - 11s, 3), std::nullopt);
  EXPECT_EQ(retry_wait(now - 12s, 0), std::nullopt);

  // A leading plus sign is accepted. With 3000 ms and 2 s gone, 500 ms fits, while 1000 ms reaches
  // the end of the budget and is denied.
  env.set("ZU_WIRE_RETRY_MS", "+3000");
  EXPECT_EQ(retry_wait(std::chrono::steady_clock::now() - 2s, 1), 500ms);
  EXPECT_EQ(retry_wait(std::chrono::steady_clock::now() - 2s, 2), std::nullopt);
  // Values that do not parse, including one too large for 64 bits, give the default budget. At 11
  // s the earlier 3000 ms would deny even the shortest wait, so the 250 ms results show the
  // default is in force.
  for (const char* bad : {"-5", "abc", "", "+", "3000ms", "99999999999999999999999"}) {
    env.set("ZU_WIRE_RETRY_MS", bad);
    EXPECT_EQ(retry_wait(std::chrono::steady_clock::now() - 11s, 0), 250ms) << bad;
    EXPECT_EQ(retry_wait(std::chrono::steady_clock::now() - 11s, 3), std::nullopt) << bad;
  }
}

TEST(WireFind, RemoteWaitIsOneSecondForThirty) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(remote_wait(now), 1000ms);
  EXPECT_EQ(remote_wait(now - 28s), 1000ms);
  // 29 s plus the 1 s wait reaches 30 s, which is already too late; 28 s plus 1 s still fits.
  EXPECT_EQ(remote_wait(now - 29s), std::nullopt);
  EXPECT_EQ(remote_wait(now - 60s), std::nullopt);
}

}  // namespace
}  // namespace zu_wire::find
