#include "zu_wire/blocking.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "zu_gate/proof.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/signal_storm.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire/find.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace zu_wire::blocking {
namespace {

using namespace std::chrono_literals;
using codec::Refusal;
using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;
using zu_wire_testing::CellConfig;
using zu_wire_testing::HelloSeen;
using zu_wire_testing::TestCell;

// A cell of the test API with an echo operation 1, and a node identity in
// a private data directory for the caller proofs.
class WireBlocking : public ::testing::Test {
 protected:
  WireBlocking() { env_.set("ZU_DATA_DIR", dir_.path().string()); }

  static CellConfig echo_cell() {
    CellConfig config;
    config.ops.ops = {{1, 0x1111}, {2, 0x2222}};
    config.on_call = [](const CallSeen& call) {
      if (call.op != 1) return Act::refuse(Refusal{Refusal::UnknownOp{call.op}});
      return Act::reply(call.payload);
    };
    return config;
  }

  static ApiInfo api_of(const CellConfig& config) { return {config.api, config.major, config.schema, config.ops}; }

  zu::Bytes proof_for(const CellConfig& config) {
    auto proof = zu_gate::caller_proof(config.api, config.schema, 300);
    EXPECT_TRUE(proof.has_value());
    return proof.value_or(zu::Bytes{});
  }

  zu::Expected<Client, WireError> connect(const TestCell& cell, const CellConfig& config, HelloForm form,
                                          std::chrono::nanoseconds deadline = 1s) {
    return Client::connect_opts(api_of(config), cell.addr(), proof_for(config), false, deadline, form);
  }

  zu_testing::TempDir dir_;
  zu_testing::ScopedEnv env_;
};

WireError refused(Refusal refusal) { return WireError{WireError::Refused{std::move(refusal)}}; }
WireError decode(std::string text) { return WireError{WireError::Decode{std::move(text)}}; }

Refusal schema_at(std::string update) { return Refusal{Refusal::SchemaAt{1, 2, "test.cell", std::move(update)}}; }

TEST_F(WireBlocking, EveryHelloFormIsAcceptedAndCallsWork) {
  const auto config = echo_cell();
  TestCell cell(config);
  for (HelloForm form : {HelloForm::Bare, HelloForm::Ext2, HelloForm::Current}) {
    auto client = connect(cell, config, form);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    EXPECT_NE(client->session(), 0u);
    auto answer = client->call_bytes(1, zu::Bytes{1, 2, 3});
    ASSERT_TRUE(answer.has_value()) << answer.error().debug();
    EXPECT_EQ(*answer, (zu::Bytes{1, 2, 3}));
  }
  const auto hellos = cell.hellos();
  ASSERT_EQ(hellos.size(), 3u);
  EXPECT_EQ(hellos[0].ext.ext_version, 1u);
  EXPECT_EQ(hellos[0].ext.deadline_ms, 0u);
  EXPECT_EQ(hellos[1].ext.ext_version, 2u);
  EXPECT_EQ(hellos[1].ext.deadline_ms, 1000u);
  EXPECT_TRUE(hellos[1].table.ops.empty());
  EXPECT_EQ(hellos[2].ext.ext_version, 3u);
  EXPECT_EQ(hellos[2].table, config.ops);
  for (const auto& seen : hellos) {
    EXPECT_EQ(seen.hello.api, "test.cell");
    EXPECT_EQ(seen.hello.schema, config.schema);
    EXPECT_FALSE(seen.hello.spawn);
    EXPECT_TRUE(seen.proof_problem.empty()) << seen.proof_problem;
    EXPECT_TRUE(seen.caller.grants("test.cell:read"));
  }
}

TEST_F(WireBlocking, AnswersOfChangingSizesComeBackWhole) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  // Each answer's buffer is the caller's; the next one is made anew at the
  // size of the one before.
  const std::size_t sizes[] = {70'000, 3, 300'000, 0, 65'536, 65'536, 1};
  std::vector<zu::Bytes> kept;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const zu::Bytes request(sizes[i], static_cast<std::uint8_t>(i + 1));
    auto answer = client->call_bytes(1, request);
    ASSERT_TRUE(answer.has_value()) << "call " << i << ": " << answer.error().debug();
    EXPECT_EQ(*answer, request) << "call " << i;
    kept.push_back(std::move(*answer));
  }
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(kept[i], zu::Bytes(sizes[i], static_cast<std::uint8_t>(i + 1))) << "kept " << i;
  }
}

TEST_F(WireBlocking, IdsStartAtOneAndGrowPerCall) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->call_bytes(1, zu::Bytes{}).has_value());
  ASSERT_TRUE(client->call_bytes(1, zu::Bytes{9}).has_value());
  const auto calls = cell.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, 1u);
  EXPECT_EQ(calls[1].id, 2u);
  EXPECT_EQ(calls[0].kind, K_REQ);
  EXPECT_EQ(calls[1].op, 1u);
}

TEST_F(WireBlocking, SpawnFlagTravelsInTheHello) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = Client::connect_opts(api_of(config), cell.addr(), proof_for(config), true, 1s, HelloForm::Bare);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(cell.hellos().at(0).hello.spawn);
}

TEST_F(WireBlocking, CellChecksRefuseTheHello) {
  auto config = echo_cell();
  TestCell cell(config);

  auto other_schema = api_of(config);
  other_schema.schema = 0x99;
  auto schema = Client::connect_opts(other_schema, cell.addr(), proof_for(config), false, 1s, HelloForm::Bare);
  EXPECT_EQ(schema.error(), refused(Refusal{Refusal::Schema{config.schema, 0x99, "test.cell"}}));

  auto no_proof = Client::connect_opts(api_of(config), cell.addr(), {}, false, 1s, HelloForm::Bare);
  EXPECT_EQ(no_proof.error(), refused(Refusal{Refusal::Gate{"no proof"}}));

  auto foreign = zu_gate::caller_proof("other.cell", config.schema, 300).value();
  auto other_service = Client::connect_opts(api_of(config), cell.addr(), foreign, false, 1s, HelloForm::Bare);
  EXPECT_EQ(other_service.error(), refused(Refusal{Refusal::Gate{"proof: bad signature"}}));

  auto other_api = api_of(config);
  other_api.name = "else.cell";
  auto no_cell = Client::connect_opts(other_api, cell.addr(), proof_for(config), false, 1s, HelloForm::Bare);
  ASSERT_FALSE(no_cell.has_value());
  EXPECT_TRUE(std::holds_alternative<Refusal::NoCell>(
      std::get<WireError::Refused>(no_cell.error().value).refusal.value));
}

TEST_F(WireBlocking, MissingAbilityIsARightRefusal) {
  auto config = echo_cell();
  config.required_ability = "admin:reset";
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Bare);
  ASSERT_FALSE(client.has_value());
  const auto& refusal = std::get<WireError::Refused>(client.error().value).refusal;
  EXPECT_TRUE(std::holds_alternative<Refusal::Right>(refusal.value)) << refusal.debug();

  config.required_ability = "test.cell:read";
  TestCell allowing(config);
  EXPECT_TRUE(connect(allowing, config, HelloForm::Bare).has_value());
}

TEST_F(WireBlocking, EveryRefusalKindReachesTheCaller) {
  const Refusal kinds[] = {
      Refusal{Refusal::Schema{1, 2, "a"}}, Refusal{Refusal::Gate{"g"}},      Refusal{Refusal::Right{"r"}},
      Refusal{Refusal::UnknownOp{4}},      Refusal{Refusal::NoCell{"n"}},    Refusal{Refusal::Decode{"d"}},
      Refusal{Refusal::Remote{"x"}},       schema_at("done"),
      Refusal{Refusal::Adapt{"a", 2, "Keep", 3, 1, codec::AdaptError{codec::AdaptError::NoPath{}}}},
      Refusal{Refusal::SchemaMismatch{"a", 1, "Get", 5, 6}},
  };
  for (const auto& kind : kinds) {
    auto config = echo_cell();
    config.on_hello = [kind](const HelloSeen&) { return Act::refuse(kind); };
    TestCell cell(config);
    auto client = connect(cell, config, HelloForm::Current);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), refused(kind));
    EXPECT_EQ(cell.hellos().size(), 1u);
  }
}

TEST_F(WireBlocking, OlderFormsCannotReadNewerRefusals) {
  auto config = echo_cell();
  config.on_hello = [](const HelloSeen&) { return Act::refuse(schema_at("queued")); };
  TestCell cell(config);
  auto bare = connect(cell, config, HelloForm::Bare);
  EXPECT_EQ(bare.error(), decode(std::string(codec::text(codec::CodecError::BadValue))));
  EXPECT_EQ(cell.hellos().size(), 1u);  // form 1 never retries

  auto adapt_config = echo_cell();
  adapt_config.on_hello = [](const HelloSeen&) {
    return Act::refuse(Refusal{Refusal::Adapt{"a", 2, "Keep", 3, 1, codec::AdaptError{codec::AdaptError::NoPath{}}}});
  };
  TestCell adapt_cell(adapt_config);
  auto ext2 = connect(adapt_cell, adapt_config, HelloForm::Ext2);
  EXPECT_EQ(ext2.error(), decode(std::string(codec::text(codec::CodecError::BadValue))));
}

TEST_F(WireBlocking, StillUpdatingServerGetsOneRetryWithALongDeadline) {
  for (HelloForm form : {HelloForm::Current, HelloForm::Ext2}) {
    auto config = echo_cell();
    config.on_hello = [](const HelloSeen& seen) -> std::optional<Act> {
      if (seen.ext.deadline_ms != 120'000) return Act::refuse(schema_at("queued behind 2"));
      return std::nullopt;  // the cell's own checks, which accept
    };
    TestCell cell(config);
    ::testing::internal::CaptureStderr();
    auto client = connect(cell, config, form);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    EXPECT_EQ(err,
              "zu-wire: test.cell: SchemaAt { ours: 1, theirs: 2, api: \"test.cell\", update: \"queued behind 2\" }; "
              "one retry, waiting up to 120s\n");
    const auto hellos = cell.hellos();
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_EQ(hellos[0].ext.deadline_ms, 1000u);
    EXPECT_EQ(hellos[1].ext.deadline_ms, 120'000u);
    EXPECT_EQ(hellos[0].hello.proof, hellos[1].hello.proof);  // the caller's proof, sent again
  }
}

TEST_F(WireBlocking, OnlyPendingUpdatesAreRetriedAndOnlyOnce) {
  struct Case {
    std::string update;
    std::size_t hellos;
  };
  const Case cases[] = {{"queue", 1}, {"queu", 1}, {"done", 1}, {"", 1}, {"checking", 2}, {"updating", 2}, {"queued", 2}};
  for (const auto& c : cases) {
    auto config = echo_cell();
    const std::string update = c.update;
    config.on_hello = [update](const HelloSeen&) { return Act::refuse(schema_at(update)); };
    TestCell cell(config);
    ::testing::internal::CaptureStderr();
    auto client = connect(cell, config, HelloForm::Current);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(client.error(), refused(schema_at(c.update))) << c.update;
    EXPECT_EQ(cell.hellos().size(), c.hellos) << c.update;
  }
}

TEST_F(WireBlocking, FirstAnswerMustBeAHelloFrame) {
  auto config = echo_cell();
  config.on_hello = [](const HelloSeen&) {
    return Act::raw(zu_wire_testing::frame_bytes(K_RESP, 0, 0, codec::enc(Refusal{Refusal::Ok{5}})));
  };
  TestCell cell(config);
  EXPECT_EQ(connect(cell, config, HelloForm::Current).error(), decode("expected Hello answer"));
}

TEST_F(WireBlocking, OversizedOrBadHeadersAreDecodeErrors) {
  auto config = echo_cell();
  config.on_hello = [](const HelloSeen&) { return Act::raw(zu_wire_testing::header_bytes(16'777'217, K_HELLO, 0, 0)); };
  TestCell cell(config);
  EXPECT_EQ(connect(cell, config, HelloForm::Bare).error(), decode("TooBig(16777217)"));

  auto kind_config = echo_cell();
  kind_config.on_hello = [](const HelloSeen&) { return Act::raw(zu_wire_testing::header_bytes(0, 9, 0, 0)); };
  TestCell kind_cell(kind_config);
  EXPECT_EQ(connect(kind_cell, kind_config, HelloForm::Bare).error(), decode("BadKind(9)"));
}

TEST_F(WireBlocking, UndecodableHelloAnswer) {
  auto config = echo_cell();
  config.on_hello = [](const HelloSeen&) { return Act::reply(zu::Bytes{0x00}); };  // Ok without its session
  TestCell cell(config);
  EXPECT_EQ(connect(cell, config, HelloForm::Current).error(),
            decode(std::string(codec::text(codec::CodecError::EndOfInput))));
}

TEST_F(WireBlocking, StalledHelloTimesOutAndClosedHelloIsClosed) {
  auto config = echo_cell();
  config.on_hello = [](const HelloSeen&) { return Act::stall(); };
  TestCell stalling(config);
  EXPECT_EQ(connect(stalling, config, HelloForm::Bare, 200ms).error(), WireError{WireError::Timeout{}});

  config.on_hello = [](const HelloSeen&) { return Act::close(); };
  TestCell closing(config);
  EXPECT_EQ(connect(closing, config, HelloForm::Current).error(), WireError{WireError::Closed{}});
}

TEST_F(WireBlocking, ConnectFailuresAreIoErrors) {
  const auto config = echo_cell();
  std::string gone;
  {
    TestCell cell(config);
    gone = cell.addr();
  }
  auto refused_connect = Client::connect_opts(api_of(config), gone, {}, false, 1s, HelloForm::Bare);
  EXPECT_EQ(refused_connect.error(), (WireError{WireError::Io{"Connection refused (os error 111)"}}));

  auto bad = Client::connect_opts(api_of(config), "not an address", {}, false, 1s, HelloForm::Bare);
  EXPECT_EQ(bad.error(), (WireError{WireError::Io{"invalid socket address"}}));

  TestCell cell(config);
  auto zero = Client::connect_opts(api_of(config), cell.addr(), {}, false, 0s, HelloForm::Bare);
  EXPECT_EQ(zero.error(), (WireError{WireError::Io{"Invalid argument (os error 22)"}}));
}

TEST_F(WireBlocking, AnswersForOtherIdsAreSkipped) {
  auto config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    return Act::trickle({zu_wire_testing::frame_bytes(K_RESP, 5, 1, zu::Bytes{5}),
                         zu_wire_testing::frame_bytes(K_ITEM, call.id, 1, zu::Bytes{6}),
                         zu_wire_testing::frame_bytes(4, call.id, 1, zu::Bytes{}),
                         zu_wire_testing::frame_bytes(K_RESP, call.id, 1, zu::Bytes{7})},
                        0ms);
  };
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->call_bytes(1, zu::Bytes{}).value(), zu::Bytes{7});
}

TEST_F(WireBlocking, CallRefusalsAndUndecodableAnswers) {
  auto config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.op == 3) return Act::raw(zu_wire_testing::frame_bytes(K_ERR, call.id, 3, zu::Bytes{0x0B}));
    return Act::refuse(Refusal{Refusal::UnknownOp{call.op}});
  };
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->call_bytes(9, {}).error(), refused(Refusal{Refusal::UnknownOp{9}}));
  EXPECT_EQ(client->call_bytes(3, {}).error(), decode(std::string(codec::text(codec::CodecError::BadValue))));
}

TEST_F(WireBlocking, TypedCallDecodesItsResponse) {
  auto finder = zu_wire_testing::finder_config([](const find::FindReq& req) -> std::optional<find::FindAnswer> {
    return find::FindReply{{find::Replica{"10.0.0.5:7700", "ab", "1.2.0", 7, 30}}, req.major == 2};
  });
  TestCell cell(finder);
  auto client = connect_opts<find::NetFind>(cell.addr(), {}, false, 1s, HelloForm::Current);
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  EXPECT_EQ(cell.hellos().at(0).table, op_hashes<find::NetFind>());
  auto answer = client->call<find::Find>(find::FindReq{"cam.feed", 2});
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  ASSERT_TRUE(answer->has_value());
  EXPECT_TRUE((*answer)->spawned);
  EXPECT_EQ((*answer)->replicas.at(0).addr, "10.0.0.5:7700");

  auto broken = echo_cell();
  broken.api = "net.find";
  broken.schema = find::NetFind::SCHEMA;
  broken.require_proof = false;
  broken.on_call = [](const CallSeen&) { return Act::reply(zu::Bytes{0x02}); };
  TestCell broken_cell(broken);
  auto other = connect_opts<find::NetFind>(broken_cell.addr(), {}, false, 1s, HelloForm::Bare);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->call<find::Find>(find::FindReq{"x", 1}).error(),
            decode(std::string(codec::text(codec::CodecError::BadValue))));
}

TEST_F(WireBlocking, SixteenMebibytePayloadIsRead) {
  auto config = echo_cell();
  config.on_call = [](const CallSeen&) { return Act::reply(zu::Bytes(kMaxPayload, 0x5A)); };
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  client->set_deadline(10s);
  auto answer = client->call_bytes(1, {});
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->size(), kMaxPayload);
  EXPECT_EQ(answer->back(), 0x5A);
}

TEST_F(WireBlocking, OversizedCallAnswerIsADecodeError) {
  auto config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    return Act::raw(zu_wire_testing::header_bytes(kMaxPayload + 1, K_RESP, call.id, 1));
  };
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->call_bytes(1, {}).error(), decode("TooBig(16777217)"));
}

TEST_F(WireBlocking, RequestsOverTheFrameLimitAreRefusedBeforeSending) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  client->set_deadline(10s);
  EXPECT_EQ(client->call_bytes(1, zu::Bytes(kMaxPayload + 1, 0)).error(),
            decode("request of 16777217 bytes exceeds the frame limit of 16777216"));
  EXPECT_TRUE(cell.calls().empty());
  EXPECT_EQ(client->call_bytes(1, zu::Bytes{4}).value(), zu::Bytes{4});  // the connection is kept
}

TEST_F(WireBlocking, CallsWaitOneSecondUntilADeadlineIsSet) {
  auto config = echo_cell();
  config.on_call = [](const CallSeen& call) { return Act::reply(call.payload).after(1500ms); };
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->call_bytes(1, {}).error(), WireError{WireError::Timeout{}});

  auto patient = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(patient.has_value());
  patient->set_deadline(5s);
  EXPECT_TRUE(patient->call_bytes(1, {}).has_value());
}

TEST_F(WireBlocking, ZeroDeadlineKeepsThePreviousOne) {
  auto config = echo_cell();
  config.on_call = [](const CallSeen&) { return Act::stall(); };
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  client->set_deadline(200ms);
  client->set_deadline(0s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->call_bytes(1, {}).error(), WireError{WireError::Timeout{}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // not the 1 s default, nor endless
}

TEST_F(WireBlocking, ALimitTooLongToReachMeansNone) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current, std::chrono::nanoseconds::max());
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  client->set_deadline(std::chrono::nanoseconds::max());
  // A small request goes out at once; a large one is written gathered.
  for (const std::size_t request : {1, 5000}) {
    auto answer = client->call_bytes(1, zu::Bytes(request, 1));
    ASSERT_TRUE(answer.has_value()) << request << ": " << answer.error().debug();
    EXPECT_EQ(answer->size(), request);
  }
}

// Signals caught while the hello or a call waits for its answer interrupt
// the receive again and again; each still ends at its deadline.
TEST_F(WireBlocking, SignalsDoNotStretchTheHelloOrTheCall) {
  auto config = echo_cell();
  config.on_hello = [](const HelloSeen&) { return Act::stall(); };
  TestCell stalling(config);
  {
    zu_testing::SignalStorm storm;
    EXPECT_EQ(connect(stalling, config, HelloForm::Current, 200ms).error(), WireError{WireError::Timeout{}});
    EXPECT_FALSE(storm.ran_out()) << "the hello outlasted the signals";
  }

  config = echo_cell();
  config.on_call = [](const CallSeen&) { return Act::stall(); };
  TestCell silent(config);
  auto client = connect(silent, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  client->set_deadline(200ms);
  zu_testing::SignalStorm storm;
  EXPECT_EQ(client->call_bytes(1, {}).error(), WireError{WireError::Timeout{}});
  EXPECT_FALSE(storm.ran_out()) << "the call outlasted the signals";
}

TEST_F(WireBlocking, FramesForOtherIdsDoNotExtendTheCall) {
  auto config = echo_cell();
  config.on_call = [](const CallSeen&) {
    std::vector<zu::Bytes> strays;
    for (int i = 0; i < 40; ++i) strays.push_back(zu_wire_testing::frame_bytes(K_RESP, 99, 1, zu::Bytes{1}));
    return Act::trickle(std::move(strays), 100ms);
  };
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  client->set_deadline(500ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->call_bytes(1, {}).error(), WireError{WireError::Timeout{}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// `frame` one byte at a time, `gap` apart: each read gets something long
// before any per-read limit would pass.
Act trickled(const zu::Bytes& frame, std::chrono::milliseconds gap) {
  std::vector<zu::Bytes> pieces;
  for (const std::uint8_t byte : frame) pieces.push_back(zu::Bytes{byte});
  return Act::trickle(std::move(pieces), gap);
}

TEST_F(WireBlocking, TricklingPeerCannotStretchTheHello) {
  auto config = echo_cell();
  const zu::Bytes ok = codec::ok_payload(1, 3, config.ops);
  config.on_hello = [&](const HelloSeen&) { return trickled(zu_wire_testing::frame_bytes(K_HELLO, 0, 0, ok), 100ms); };
  TestCell cell(config);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(cell, config, HelloForm::Current, 300ms).error(), WireError{WireError::Timeout{}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the whole answer would take about 3 s
}

TEST_F(WireBlocking, TricklingPeerCannotStretchTheCall) {
  auto config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    return trickled(zu_wire_testing::frame_bytes(K_RESP, call.id, 1, zu::Bytes(10, 7)), 100ms);
  };
  TestCell cell(config);
  // A small request goes out at once; a large one is written gathered.
  for (const std::size_t request : {0, 5000}) {
    auto client = connect(cell, config, HelloForm::Current);
    ASSERT_TRUE(client.has_value());
    client->set_deadline(300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->call_bytes(1, zu::Bytes(request, 1)).error(), WireError{WireError::Timeout{}}) << request;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << request;  // the whole answer would take about 2.7 s
  }
}

TEST_F(WireBlocking, PeerReadingSlowlyCannotStretchTheRequest) {
  auto config = echo_cell();
  config.slow_reading = CellConfig::SlowReading{};  // 4 KiB every 10 ms, for 5 s
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  client->set_deadline(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->call_bytes(1, zu::Bytes(12 << 20, 1)).error(), WireError{WireError::Closed{}});
  // Each send makes a little progress well within the limit; the whole
  // request would take the peer about 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(WireBlocking, AnswerBuffersAreHandedOutWhole) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  // A long answer, then a short one, then a long one again: no bytes of an
  // earlier answer may show through in a later one.
  const zu::Bytes big(100'000, 0xAB);
  const zu::Bytes small{1, 2, 3};
  const auto first = client->call_bytes(1, big).value();
  const auto second = client->call_bytes(1, small).value();
  const auto third = client->call_bytes(1, zu::Bytes(70'000, 0xCD)).value();
  EXPECT_EQ(first, big);
  EXPECT_EQ(second, small);
  EXPECT_EQ(third, zu::Bytes(70'000, 0xCD));
}

// Answers arriving in two pieces, cut anywhere: small frames are read
// whole into the reader's buffer, larger ones into the frame buffer (sized
// like the last large answer), and a cut may fall in a header, between
// frames or in a payload.
TEST_F(WireBlocking, AnswersCutAnywhereComeOutWhole) {
  auto plan = std::make_shared<zu_wire_testing::PiecesPlan>();
  auto config = echo_cell();
  config.on_call = [plan](const CallSeen& call) { return plan->stray_then_answer(call.id); };
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  // 8175 payload bytes are the most the reader's buffer takes whole.
  for (const std::size_t size : {20'000, 20, 8176, 0, 70'000, 8175}) {
    for (const std::size_t cut : zu_wire_testing::PiecesPlan::cuts(size)) {
      plan->size = size;
      plan->cut = cut;
      auto answer = client->call_bytes(1, {});
      ASSERT_TRUE(answer.has_value()) << size << " cut at " << cut << ": " << answer.error().debug();
      EXPECT_EQ(*answer, zu_wire_testing::PiecesPlan::payload(size)) << size << " cut at " << cut;
    }
  }
}

// A cell that closes the connection in the middle of an answer: in its
// header, right after it, in its payload; with the client expecting an
// answer that small, or (after a first whole one) that large.
TEST_F(WireBlocking, APeerClosingMidFrameEndsTheCallClosed) {
  auto plan = std::make_shared<zu_wire_testing::PiecesPlan>();
  auto config = echo_cell();
  config.on_call = [plan](const CallSeen& call) {
    if (!call.payload.empty()) return Act::reply(call.payload);
    return plan->answer_cut_then_close(call.id);
  };
  TestCell cell(config);
  for (const std::size_t size : {20, 20'000}) {
    for (const std::size_t cut : {std::size_t{5}, kHeaderLen, kHeaderLen + size / 2}) {
      for (const bool warm : {false, true}) {
        plan->size = size;
        plan->cut = cut;
        auto client = connect(cell, config, HelloForm::Current);
        ASSERT_TRUE(client.has_value());
        if (warm) {
          ASSERT_TRUE(client->call_bytes(1, zu::Bytes(size, 1)).has_value());
        }
        EXPECT_EQ(client->call_bytes(1, {}).error(), WireError{WireError::Closed{}})
            << size << " cut at " << cut << (warm ? " after a whole one" : "");
      }
    }
  }
}

TEST_F(WireBlocking, ClosedConnectionEndsTheCall) {
  auto config = echo_cell();
  config.on_call = [](const CallSeen&) { return Act::close(); };
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Bare);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->call_bytes(1, {}).error(), WireError{WireError::Closed{}});
}

TEST_F(WireBlocking, CallsFromSeveralThreadsAreSerialized) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connect(cell, config, HelloForm::Current);
  ASSERT_TRUE(client.has_value());
  const Client& shared = *client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, &good, t] {
      for (std::uint8_t i = 0; i < 25; ++i) {
        const zu::Bytes request{t, i};
        auto answer = shared.call_bytes(1, request);
        if (answer && *answer == request) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 100);
  std::vector<std::uint64_t> ids;
  for (const auto& call : cell.calls()) ids.push_back(call.id);
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
}

// A raw connection to `cell` that has sent a bare hello without a proof.
tcp::Socket said_hello(const zu_wire_testing::TestCell& cell) {
  auto socket = tcp::Socket::connect(cell.sock_addr(), std::chrono::seconds(1));
  EXPECT_TRUE(socket.has_value());
  const auto hello = codec::enc(codec::Hello{"test.cell", 1, 0x7e57, {}, false});
  EXPECT_FALSE(socket->write_all(codec::frame(K_HELLO, 0, 0, hello)));
  return std::move(*socket);
}

zu_wire_testing::CellConfig answering_hello(zu_wire_testing::Act act) {
  zu_wire_testing::CellConfig config;
  config.on_hello = [act](const zu_wire_testing::HelloSeen&) { return act; };
  return config;
}

TEST(WireBlockingFrames, ReadFailuresKeepTheSystemText) {
  using zu_wire_testing::Act;
  zu_wire_testing::TestCell short_cell(answering_hello(Act::raw(zu_wire_testing::header_bytes(4, K_HELLO, 0, 0))));
  tcp::Socket cut = said_hello(short_cell);
  tcp::BufferedReader cut_reader(cut);
  zu::Bytes payload;
  // The cell writes the header, then waits for more frames; ours closes it.
  ASSERT_FALSE(cut.set_read_timeout(std::chrono::milliseconds(100)));
  auto stalled = read_frame_io(cut_reader, payload);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().text(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(read_err(stalled.error().io), WireError{WireError::Timeout{}});

  zu_wire_testing::TestCell closing(answering_hello(Act::close()));
  tcp::Socket closed = said_hello(closing);
  tcp::BufferedReader closed_reader(closed);
  auto ended = read_frame_io(closed_reader, payload);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().text(), "failed to fill whole buffer");
  EXPECT_EQ(read_err(ended.error().io), WireError{WireError::Closed{}});

  zu_wire_testing::TestCell big(answering_hello(Act::raw(zu_wire_testing::header_bytes(0x1000001, K_HELLO, 0, 0))));
  tcp::Socket oversized = said_hello(big);
  tcp::BufferedReader big_reader(oversized);
  auto refused_header = read_frame_io(big_reader, payload);
  ASSERT_FALSE(refused_header.has_value());
  EXPECT_EQ(refused_header.error().text(), "TooBig(16777217)");
}

TEST(WireBlockingFrames, ReusedBufferTakesEachFrameWhole) {
  using zu_wire_testing::Act;
  const zu::Bytes frames = [] {
    zu::Bytes all = codec::frame(K_HELLO, 0, 0, zu::Bytes(300, 1));
    const zu::Bytes second = codec::frame(K_RESP, 2, 3, zu::Bytes{9, 8});
    const zu::Bytes third = codec::frame(K_RESP, 3, 3, zu::Bytes(70'000, 7));
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), third.begin(), third.end());
    return all;
  }();
  zu_wire_testing::TestCell cell(answering_hello(Act::raw(frames)));
  tcp::Socket socket = said_hello(cell);
  tcp::BufferedReader reader(socket);
  zu::Bytes payload;
  auto first = read_frame_io(reader, payload);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(payload, zu::Bytes(300, 1));
  auto second = read_frame_io(reader, payload);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (Header{2, K_RESP, 2, 3}));
  EXPECT_EQ(payload, (zu::Bytes{9, 8}));
  auto third = read_frame_io(reader, payload);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(payload, zu::Bytes(70'000, 7));
}

// Frames already waiting in the socket, read with one reused buffer whose
// size each time is the last frame's: a larger buffer catches the next
// frames' bytes with a header, and they must come out as the next frames.
TEST(WireBlockingFrames, BytesReadAheadOfAFrameBeginTheNextOnes) {
  const std::size_t sizes[] = {20'000, 2, 40'000, 0, 5, 9'000, 16, 12'000, 1};
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  tcp::Socket ours(fds[0]);
  const tcp::Socket peer(fds[1]);
  zu::Bytes stream;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const zu::Bytes f = codec::frame(K_RESP, i + 1, 7, zu::Bytes(sizes[i], static_cast<std::uint8_t>(i + 1)));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_FALSE(peer.write_all(stream));
  tcp::BufferedReader reader(ours);
  zu::Bytes payload;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    auto head = read_frame_io(reader, payload);
    ASSERT_TRUE(head.has_value()) << "frame " << i;
    EXPECT_EQ(*head, (Header{static_cast<std::uint32_t>(sizes[i]), K_RESP, i + 1, 7})) << "frame " << i;
    EXPECT_EQ(payload, zu::Bytes(sizes[i], static_cast<std::uint8_t>(i + 1))) << "frame " << i;
  }
  EXPECT_EQ(reader.buffered(), 0u);
}

struct DeadlineCase {
  const char* name;
  Act act;              // what the cell sends after the hello
  std::string failure;  // FrameReadError::text(); empty when the frame is read
  bool timed_out;       // the failure is an expired deadline
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class WireFrameByDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// Every case gets 300 ms for the whole frame.
TEST_P(WireFrameByDeadline, TheWholeFrameIsDueByTheDeadline) {
  const auto& c = GetParam();
  TestCell cell(answering_hello(c.act));
  tcp::Socket socket = said_hello(cell);
  zu::Bytes payload;
  auto frame = read_frame_by(socket, payload, std::chrono::steady_clock::now() + 300ms);
  if (c.failure.empty()) {
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    EXPECT_EQ(*frame, (Header{3, K_HELLO, 0, 0}));
    EXPECT_EQ(payload, (zu::Bytes{1, 2, 3}));
    return;
  }
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), c.failure);
  EXPECT_EQ(!frame.error().header && tcp::is_timeout(frame.error().io), c.timed_out);
}

zu::Bytes bytes_of(std::initializer_list<std::uint8_t> list) { return zu::Bytes(list); }

INSTANTIATE_TEST_SUITE_P(
    Table, WireFrameByDeadline,
    ::testing::Values(
        DeadlineCase{"InPieces",
                     Act::trickle({zu_wire_testing::header_bytes(3, K_HELLO, 0, 0), bytes_of({1}), bytes_of({2, 3})},
                                  20ms),
                     "", false},
        DeadlineCase{"HeaderOnly", Act::raw(zu_wire_testing::header_bytes(3, K_HELLO, 0, 0)),
                     "Resource temporarily unavailable (os error 11)", true},
        // One byte every 50 ms: each read gets something, only the deadline ends it.
        DeadlineCase{"Trickled", Act::trickle(std::vector<zu::Bytes>(40, bytes_of({0})), 50ms),
                     "Resource temporarily unavailable (os error 11)", true},
        DeadlineCase{"AnnouncedMoreThanSent",
                     Act::raw([] {
                       zu::Bytes cut = zu_wire_testing::header_bytes(1u << 20, K_RESP, 1, 0);
                       cut.resize(cut.size() + 10, 0x55);
                       return cut;
                     }()),
                     "Resource temporarily unavailable (os error 11)", true},
        DeadlineCase{"Closed", Act::close(), "failed to fill whole buffer", false},
        DeadlineCase{"TooBig", Act::raw(zu_wire_testing::header_bytes(0x1000001, K_HELLO, 0, 0)), "TooBig(16777217)",
                     false}));

}  // namespace
}  // namespace zu_wire::blocking
