#include "zu_node_client/sse.hpp"

#include <cstdint>
#include <deque>

#include <gtest/gtest.h>

#include "zu/text.hpp"
#include "zu_testing/heap.hpp"
#include "zu_testing/run_async.hpp"

namespace zu_node_client::sse {
namespace {

using zu_testing::heap_in_use;
using zu_testing::run_async;

std::vector<Event> feed(Parser& parser, const std::vector<std::string>& chunks) {
  std::vector<Event> events;
  for (const auto& chunk : chunks) {
    for (auto& e : parse_lines(parser, zu::as_bytes(chunk))) events.push_back(std::move(e));
  }
  return events;
}

// All events of a whole body given in chunks, the end of the body included.
std::vector<Event> parse_body(const std::vector<std::string>& chunks) {
  Parser parser;
  auto events = feed(parser, chunks);
  if (auto last = finish(parser)) events.push_back(std::move(*last));
  return events;
}

std::vector<std::string> data_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.data);
  return out;
}

struct BodyCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> data;  // each dispatched event's data, in order
};

// Named by the case alone: gtest would otherwise print the raw bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class SseBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(SseBodyTest, DispatchesTheExpectedEvents) {
  const auto& c = GetParam();
  EXPECT_EQ(data_of(parse_body(c.chunks)), c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SseBodyTest,
    ::testing::Values(
        BodyCase{"lf", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
        BodyCase{"crlf", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {"a", "b"}},
        BodyCase{"lone_cr", {"data: a\r\rdata: b\r\r"}, {"a", "b"}},
        BodyCase{"mixed_terminators", {"data: a\r\n\rdata: b\n\r\n"}, {"a", "b"}},
        BodyCase{"crlf_split_between_chunks", {"data: a\r", "\ndata: b\r", "\n\r\n"}, {"a\nb"}},
        BodyCase{"cr_at_end_then_cr", {"data: a\r", "\r"}, {"a"}},
        BodyCase{"space_after_colon_optional", {"data:x\n\ndata: x\n\n"}, {"x", "x"}},
        BodyCase{"only_one_space_removed", {"data:  x\n\n"}, {" x"}},
        BodyCase{"data_lines_joined", {"data: a\ndata: b\n\n"}, {"a\nb"}},
        BodyCase{"empty_data_value_kept", {"data\ndata:\ndata: z\n\n"}, {"\n\nz"}},
        BodyCase{"empty_line_without_data", {"\n\nevent: x\n\n"}, {}},
        BodyCase{"lone_data_line", {"data\n\n"}, {""}},
        BodyCase{"comments_and_retry_ignored", {": hi\nretry: 10\ndata: a\n: mid\nfoo: bar\n\n"}, {"a"}},
        BodyCase{"last_event_without_empty_line", {"data: a\n\ndata: b"}, {"a", "b"}},
        BodyCase{"last_line_without_terminator", {"data: a\n", "data: b"}, {"a\nb"}},
        BodyCase{"split_everywhere", {"da", "ta", ": ", "hel", "lo\n", "\n"}, {"hello"}},
        BodyCase{"multibyte_split", {"data: \xC3", "\xA9t\xC3\xA9\n\n"}, {"\xC3\xA9t\xC3\xA9"}},
        BodyCase{"four_byte_split_three_ways", {"data: \xF0\x9F", "\x98", "\x80\n\n"}, {"\xF0\x9F\x98\x80"}},
        BodyCase{"invalid_bytes_replaced", {"data: a\xFF" "b\xC3(\n\n"}, {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD("}},
        BodyCase{"surrogate_is_invalid", {"data: \xED\xA0\x80\n\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        BodyCase{"truncated_at_end_of_body", {"data: a\xE2\x82"}, {"a\xEF\xBF\xBD"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SseParser, EventNameAndIdAreKeptAndReset) {
  auto events = parse_body({"event: ping\nid: 7\ndata: a\n\ndata: b\n\nid:\ndata: c\n\n"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Event{"ping", "a", "7", ""}));
  EXPECT_EQ(events[1], (Event{"message", "b", "7", ""}));  // the name is per event, the id stays
  EXPECT_EQ(events[2], (Event{"message", "c", "", ""}));
}

TEST(SseParser, IdContainingNulIsIgnored) {
  Parser parser;
  using namespace std::string_literals;
  const std::string body = "id: 1\n\nid: a\0b\ndata: x\n\n"s;
  auto events = feed(parser, {body});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, std::optional<std::string>("1"));
}

TEST(SseParser, NoIdUntilOneIsGiven) {
  auto events = parse_body({"data: a\n\n"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].id.has_value());
}

TEST(SseParser, LineWithinTheBoundPasses) {
  Parser parser;
  const std::string line = "data: " + std::string(kMaxLineBytes - 6, 'x');
  auto got = parse_lines(parser, zu::as_bytes(line + "\n\n"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), kMaxLineBytes - 6);
  EXPECT_EQ(got[0].dropped, "");
}

// One event past a bound is dropped alone: it reports the bound in place of
// its data, nothing of it is kept, and the next event reads as usual.
TEST(SseParser, AnEventPastABoundIsDroppedAndTheNextOneRead) {
  const std::string piece(1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string line;       // sent in pieces of a MiB, then a line feed
    std::string dropped;
  };
  for (const Case& c : std::vector<Case>{
           {"a line without its end", "data: " + std::string(kMaxLineBytes, 'x'),
            "line exceeds the 16777216-byte limit"},
           {"many lines", "", "event exceeds the 16777216-byte limit"}}) {
    Parser parser;
    std::vector<Event> events;
    const auto take = [&](std::string_view chunk) {
      for (auto& e : parse_lines(parser, zu::as_bytes(chunk))) events.push_back(std::move(e));
      EXPECT_LE(parser.line_buffer.size(), kMaxLineBytes) << c.name;
      EXPECT_LE(parser.data.size(), kMaxEventBytes) << c.name;
    };
    if (c.line.empty()) {
      for (int i = 0; i < 17; ++i) take("data: " + piece + "\n");
    } else {
      for (std::size_t sent = 0; sent < c.line.size(); sent += piece.size()) take(c.line.substr(sent, piece.size()));
    }
    EXPECT_TRUE(parser.data.empty()) << c.name;  // what the dropped event held is let go at once
    take("\r");  // ends the over-long line (the first case) or the event
    take("\n\ndata: next\n\n");
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].dropped, c.dropped) << c.name;
    EXPECT_EQ(events[0].data, "") << c.name;
    EXPECT_EQ(events[1].data, "next") << c.name;
    EXPECT_EQ(events[1].dropped, "") << c.name;
  }
}

// Once past the bound, the rest of the line is only searched for its end:
// wherever that end falls, and whatever bytes come before it, the line is
// consumed whole with its terminator, the event's later lines ("m") are
// dropped with it, and the next event reads as usual.
TEST(SseParser, AnOverLongLineEndsWhereverItsTerminatorFalls) {
  struct Case {
    const char* name;
    std::vector<std::string> rest;  // the chunks after the skip began
    std::string cut = "";           // ends the chunk that began it
  };
  const std::string over = "data: " + std::string(kMaxLineBytes, 'x');
  for (const Case& c : std::vector<Case>{
           {"lf at the chunk start", {"\ndata: m\n\ndata: n\n\n"}},
           {"crlf inside a chunk", {"yy\r\ndata: m\r\n\r\ndata: n\r\n\r\n"}},
           {"crlf split between chunks", {"yy\r", "\ndata: m\n\ndata: n\n\n"}},
           {"lone cr", {"yy\rdata: m\r\rdata: n\r\r"}},
           {"several chunks without an end", {"yy", "zz", "\n", "data: m\n\ndata: n\n\n"}},
           {"a sequence split inside the line", {"\xC3", "\xA9y\ndata: m\n\ndata: n\n\n"}},
           {"a sequence cut by the end", {"y\xE2\x82", "\ndata: m\n\ndata: n\n\n"}},
           {"invalid bytes in the line", {"\xFF\xFE\ndata: m\n\ndata: n\n\n"}},
           {"a sequence cut where the skip began", {"\n\ndata: n\n\n"}, "\xE2\x82"}}) {
    Parser parser;
    EXPECT_TRUE(parse_lines(parser, zu::as_bytes(over + c.cut)).empty()) << c.name;
    ASSERT_TRUE(parser.skipping_line) << c.name;
    std::vector<Event> events = feed(parser, c.rest);
    if (auto last = finish(parser)) events.push_back(std::move(*last));
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].dropped, "line exceeds the 16777216-byte limit") << c.name;
    EXPECT_EQ(events[1], (Event{"message", "n", std::nullopt, ""})) << c.name;
  }
}

TEST(SseParser, ABodyEndingInsideAnOverLongLineDropsItsEvent) {
  Parser parser;
  const std::string piece(1024 * 1024, 'x');
  std::vector<Event> events = feed(parser, {"data: a\n\ndata: "});
  for (int i = 0; i < 17; ++i) EXPECT_TRUE(parse_lines(parser, zu::as_bytes(piece)).empty());
  auto last = finish(parser);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "a");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->dropped, "line exceeds the 16777216-byte limit");
}

// A line past the bound is dropped also when it comes whole in one chunk
// (an event name is no data, so only the line bound holds it), and when
// the body's end completes it past the bound.
TEST(SseParser, AnOverLongLineIsDroppedWhenItArrivesWhole) {
  Parser parser;
  std::vector<Event> events = feed(parser, {"event: " + std::string(kMaxLineBytes, 'x') + "\ndata: m\n\ndata: n\n\n"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Event{"message", "", std::nullopt, "line exceeds the 16777216-byte limit"}));
  EXPECT_EQ(events[1], (Event{"message", "n", std::nullopt, ""}));

  // At the bound exactly, with a sequence the body never completes: its
  // replacement character takes the line past the bound.
  Parser ending;
  EXPECT_TRUE(feed(ending, {"data: " + std::string(kMaxLineBytes - 6, 'x') + "\xE2\x82"}).empty());
  auto last = finish(ending);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->dropped, "line exceeds the 16777216-byte limit");
  EXPECT_EQ(last->data, "");
}

// Every line is far under the bounds, and so are their joined bytes; what
// the parser holds for them stays near those bytes, not a string per line.
TEST(SseParser, ManyEmptyDataLinesCostWhatTheyCount) {
  constexpr std::size_t kPerChunk = 4096;
  constexpr std::size_t kLines = 256 * kPerChunk;
  std::string chunk;
  for (std::size_t i = 0; i < kPerChunk; ++i) chunk += "data:\n";
  Parser parser;
  const std::int64_t before = heap_in_use();
  for (std::size_t i = 0; i < kLines / kPerChunk; ++i) ASSERT_TRUE(parse_lines(parser, zu::as_bytes(chunk)).empty());
  const std::int64_t held = heap_in_use() - before;
  EXPECT_LT(held, static_cast<std::int64_t>(4 * kLines)) << "bytes held for " << kLines << " empty lines";
  auto got = parse_lines(parser, zu::as_bytes(std::string_view("\n")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, std::string(kLines - 1, '\n'));
}

// Each event carries a copy of the last id in force: an id given once must
// not turn many small events after it into as many copies of a long text.
TEST(SseParser, ALongIdIsNotCopiedIntoEveryEventAfterIt) {
  Parser parser;
  const std::string long_id = "id: " + std::string(64 * 1024, 'x') + "\n";
  ASSERT_TRUE(parse_lines(parser, zu::as_bytes(long_id)).empty());
  constexpr std::size_t kEvents = 2000;
  std::string chunk;
  for (std::size_t i = 0; i < kEvents; ++i) chunk += "data:\n\n";
  const std::int64_t before = heap_in_use();
  const auto events = parse_lines(parser, zu::as_bytes(chunk));
  const std::int64_t held = heap_in_use() - before;
  ASSERT_EQ(events.size(), kEvents);
  EXPECT_LT(held, static_cast<std::int64_t>(64 * (long_id.size() + chunk.size())))
      << "bytes held for " << kEvents << " events of " << chunk.size() << " bytes";
  EXPECT_FALSE(events[0].id.has_value());  // ignored, as an id holding U+0000 is

  const std::string at_bound(kMaxIdBytes, 'y');
  const auto kept = parse_body({"id: " + at_bound + "\ndata: a\n\n"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, std::optional<std::string>(at_bound));
}

// --- the stream over a body

class FakeBody final : public ByteSource {
 public:
  explicit FakeBody(std::deque<Chunk> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<Chunk> read_chunk() override {
    if (chunks_.empty()) co_return Chunk{};
    Chunk c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return c;
  }
  void cancel() override {}

 private:
  std::deque<Chunk> chunks_;
};

Chunk text_chunk(std::string_view text) {
  return Chunk{Chunk::Kind::Data, zu::Bytes(text.begin(), text.end()), {}};
}

const std::string kMessage = R"({"from":"n1","topic":"t","payload_hex":"00","received_at":5})";

std::vector<std::string> collect(std::deque<Chunk> chunks) {
  boost::asio::io_context io;
  auto stream = messages(std::make_unique<FakeBody>(std::move(chunks)));
  return run_async(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await stream.next()) {
      if (*item) {
        out.push_back("msg " + (*item)->from + " " + (*item)->topic);
      } else {
        out.push_back(std::string(item->error().kind == StreamError::Kind::Frame ? "frame " : "transport ") +
                      item->error().message);
      }
    }
    // Asking again after the end still reports the end.
    if (co_await stream.next()) out.push_back("item after the end");
    co_return out;
  }());
}

TEST(NodeClientMessageStream, YieldsMessagesThenEnds) {
  EXPECT_EQ(collect({text_chunk("data: " + kMessage + "\n\n: keep-alive\n\n"), text_chunk("data: " + kMessage)}),
            (std::vector<std::string>{"msg n1 t", "msg n1 t"}));
}

TEST(NodeClientMessageStream, UndecodableEventIsOneFrameErrorAndTheStreamGoesOn) {
  auto items = collect({text_chunk("data\n\ndata: {\"from\":1}\n\ndata: " + kMessage + "\n\n")});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].starts_with("frame decode SSE frame: ")) << items[0];
  EXPECT_TRUE(items[1].starts_with("frame decode SSE frame: invalid type: integer `1`")) << items[1];
  EXPECT_TRUE(items[1].ends_with(": {\"from\":1}")) << items[1];
  EXPECT_EQ(items[2], "msg n1 t");
}

TEST(NodeClientMessageStream, TransportFailureLosesTheUnfinishedEventAndEnds) {
  auto items = collect({text_chunk("data: " + kMessage + "\n\ndata: " + kMessage),
                        Chunk{Chunk::Kind::Failed, {}, "connection reset"}, text_chunk("data: " + kMessage + "\n\n")});
  EXPECT_EQ(items, (std::vector<std::string>{"msg n1 t", "transport SSE transport error: connection reset"}));
}

TEST(NodeClientMessageStream, EventNamesDoNotMatter) {
  EXPECT_EQ(collect({text_chunk("event: other\ndata: " + kMessage + "\n\n")}), (std::vector<std::string>{"msg n1 t"}));
}

TEST(NodeClientMessageStream, AnEventPastABoundIsSkippedAndTheStreamGoesOn) {
  std::deque<Chunk> chunks;
  chunks.push_back(text_chunk("data: " + kMessage + "\n\n"));
  for (int i = 0; i < 17; ++i) chunks.push_back(text_chunk(std::string(1024 * 1024, 'z')));
  chunks.push_back(text_chunk("\n\ndata: " + kMessage + "\n\n"));
  EXPECT_EQ(collect(std::move(chunks)),
            (std::vector<std::string>{"msg n1 t", "frame SSE event skipped: line exceeds the 16777216-byte limit",
                                      "msg n1 t"}));
}

TEST(NodeClientMessageStream, AnUndecodableEventIsQuotedNotCopiedWhole) {
  const std::string data = R"({"from":")" + std::string(kMaxEventBytes - 20, 'q') + R"("})";
  auto items = collect({text_chunk("data: " + data + "\n\ndata: " + kMessage + "\n\n")});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_LT(items[0].size(), 1024u);
  EXPECT_TRUE(items[0].ends_with(std::string(10, 'q') + "\xE2\x80\xA6")) << items[0].substr(0, 200);
  EXPECT_EQ(items[1], "msg n1 t");
}

// A quote cut where a character would be split ends before that character,
// so the text stays UTF-8.
TEST(NodeClientMessageStream, AQuoteIsNotCutInsideACharacter) {
  std::string data = R"({"from":")";
  while (data.size() < 4 * kMaxQuotedBytes) data += "\xC3\xA9";
  auto items = collect({text_chunk("data: " + data + "\n\n")});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(zu::is_valid_utf8(items[0])) << items[0];
  EXPECT_TRUE(items[0].ends_with("\xC3\xA9\xE2\x80\xA6")) << items[0];
}

}  // namespace
}  // namespace zu_node_client::sse
