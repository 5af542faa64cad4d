/*
 * Pins what peers of the report receiver depend on: the canonical texts and hashes of its
 * operations, exact payload bytes, the diagnostic text of refusals and the JSON of the records.
 * Expected values stand as literals instead of being computed, so a changed field type, order or
 * variant number shows up as a failing comparison. The tests share no state.
 */
#include <gtest/gtest.h>

#include "printer_report_api/receive.hpp"
#include "printer_report_api/records.hpp"
#include "zu/hex.hpp"
#include "zu_json/json.hpp"
#include "zu_wire/codec.hpp"

namespace printer_report_receive_api {
namespace {

static_assert(zu_wire::Api<PrinterReportReceive>);
static_assert(zu_wire::Op<HealthOp> && zu_wire::Op<Keep> && zu_wire::Op<Count>);

zu::Bytes hex(std::string text) {
  std::erase(text, ' ');
  return zu::hex_decode(text).value();
}

TEST(PrinterReportApiReportReceiveContract, ShapeTextsAndHashes) {
  struct Case {
    std::size_t op;
    std::string_view text;
    std::uint64_t hash;
  };
  // Types are numbered from #0 afresh in each operation: the four-variant enum is #2 in the second
  // text and #1 in the third. Names are blanked or left out, so renaming a field keeps the text
  // while changing its type alters it.
  const Case cases[] = {
      {0, "printer.report-receive|1 ( ) -> #0| struct _ { bool , String , u64 }", 0x80068b82581dbe95ull},
      {1,
       "printer.report-receive|2 #0 -> Result < #1 , #2 >| struct _ { u64 , Vec < #3 > , Vec < #4 > }| struct _ { "
       "String , u64 , u64 , u32 , u32 }| enum _ { v ( String ) , v ( String ) , v ( String ) , v ( String ) }| "
       "struct _ { String , String , String , Vec < u32 > , Vec < String > , u32 }| struct _ { String , String , "
       "String , Vec < String > , Vec < String > }",
       0x6d2fde8f4cb15541ull},
      {2,
       "printer.report-receive|3 u64 -> Result < #0 , #1 >| struct _ { u32 , u32 , u32 }| enum _ { v ( String ) , v ( "
       "String ) , v ( String ) , v ( String ) }",
       0x9ef6f84120001d6cull},
  };
  const std::span<const std::string_view> types(PrinterReportReceive::TYPES);
  for (const auto& c : cases) {
    const auto& op = PrinterReportReceive::OPS[c.op];
    EXPECT_EQ(zu_wire::canonical_text(PrinterReportReceive::NAME, types, op), c.text);
    EXPECT_EQ(zu_wire::shape_hash(PrinterReportReceive::NAME, types, op), c.hash) << c.text;
  }
  EXPECT_EQ(PrinterReportReceive::SCHEMA, 0xd8fc8db74cd5ee2full);
  EXPECT_EQ(PrinterReportReceive::MAJOR, 1u);
  // Pairs each operation's number with its hash from the cases above; numbers start at 1, OPS
  // indexes at 0.
  EXPECT_EQ(zu_wire::op_hashes<PrinterReportReceive>(),
            (zu_wire::codec::OpTable{{{1, 0x80068b82581dbe95ull}, {2, 0x6d2fde8f4cb15541ull}, {3, 0x9ef6f84120001d6cull}}}));
}

TEST(PrinterReportApiReportReceiveContract, KeepPayloads) {
  const Report report{1700000000000,
                      {ReportMachine{"fdm", "A", "B", {256, 256, 256}, {"PLA"}, 2}},
                      {ReportPrinter{"X1C", "0123456789abcdef", "IDLE", {"0.4"}, {"PLA", "PETG"}}}};
  // Integers take seven bits per byte, lowest first, so 256 is 80 02. Lists and texts carry their
  // length in front: 03 66 64 6d is "fdm", and 10 announces the 16 characters of serial_sha.
  const zu::Bytes request = hex(
      "80 d0 95 ff bc 31 01 03 66 64 6d 01 41 01 42 03 80 02 80 02 80 02 01 03 50 4c 41 02 01 03 58 31 43 10 30 31 "
      "32 33 34 35 36 37 38 39 61 62 63 64 65 66 04 49 44 4c 45 01 03 30 2e 34 02 03 50 4c 41 04 50 45 54 47");
  EXPECT_EQ(zu_wire::codec::enc(report), request);
  EXPECT_EQ(zu_wire::codec::dec<Report>(request).value(), report);

  // Kept, then a refusal; bytes after the value are ignored.
  auto kept = zu_wire::codec::dec<Keep::Resp>(hex("00 02 61 62 05 ac 02 03 02 ff"));
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->has_value());
  // After 00 for success, 02 61 62 is "ab" and ac 02 is 44 + 2 * 128 = 300.
  EXPECT_EQ(**kept, (Kept{"ab", 5, 300, 3, 2}));
  // 01 marks a refusal, 02 picks Replay, and a three-byte text follows.
  auto refused = zu_wire::codec::dec<Keep::Resp>(hex("01 02 03 6f 6c 64"));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error(), (ReceiveError{ReceiveError::Variant::Replay, "old"}));
  // The empty text after 04 is well formed, so the variant number alone has to make decoding fail.
  EXPECT_FALSE(zu_wire::codec::dec<Keep::Resp>(hex("01 04 00")).has_value());  // no fifth variant
  EXPECT_EQ(zu_wire::codec::enc(std::monostate{}), zu::Bytes{});
}

TEST(PrinterReportApiReportReceiveContract, RefusalDiagnosticForm) {
  struct Case {
    ReceiveError error;
    std::string_view text;
  };
  // The third case holds a real quote, backslash and line end; its raw literal expects each as a
  // two-character escape.
  const Case cases[] = {
      {{ReceiveError::Variant::Invalid, "no machines"}, R"(Invalid("no machines"))"},
      {{ReceiveError::Variant::Stale, ""}, R"(Stale(""))"},
      {{ReceiveError::Variant::Replay, "at_ms 5 \"not\" newer\\\n"}, R"(Replay("at_ms 5 \"not\" newer\\\n"))"},
      {{ReceiveError::Variant::Unavailable, "busy"}, R"(Unavailable("busy"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.text);
}

}  // namespace
}  // namespace printer_report_receive_api

namespace printer_report_api {
namespace {

// Writing the struct directly follows its members, while going through to_value sorts the keys, so
// body moves ahead of node. Either way the body stays one escaped string, not a nested object.
TEST(PrinterReportRecords, SignedKeepsItsMemberOrderAsTextAndKeyOrderAsAValue) {
  const Signed s{"ab", R"({"v":1})", "cd"};
  EXPECT_EQ(zu_json::to_compact(s), R"({"node":"ab","body":"{\"v\":1}","sig":"cd"})");
  EXPECT_EQ(zu_json::to_compact(s.to_value()), R"({"body":"{\"v\":1}","node":"ab","sig":"cd"})");
}

// An empty url is still written as a key, and reading the text back must give an equal request.
TEST(PrinterReportRecords, RequestsReadAndWrite) {
  const SendReq req{{ReportMachine{"fdm", "M", "N", {1, 2, 3}, {"PLA"}, 1}},
                    {ReportPrinter{"P1S", "00112233aabbccdd", "RUNNING", {"0.4"}, {"PLA"}}},
                    ""};
  const std::string text = zu_json::to_compact(req);
  EXPECT_EQ(text,
            R"({"machines":[{"kind":"fdm","maker":"M","model":"N","volume_mm":[1,2,3],"materials":["PLA"],"count":1}],)"
            R"("printers":[{"model":"P1S","serial_sha":"00112233aabbccdd","state":"RUNNING","nozzles":["0.4"],)"
            R"("filaments":["PLA"]}],"url":""})");
  EXPECT_EQ(zu_json::from_text<SendReq>(text).value(), req);
}

}  // namespace
}  // namespace printer_report_api
