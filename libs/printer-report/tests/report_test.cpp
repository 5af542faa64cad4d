/*
 * Pins down the report format from the inside out: clipping of texts, tidying of lists, serial
 * digests, the JSON body and the signature over it. Expected values are spelled out exactly,
 * because a signature holds only for the very same bytes, so a changed limit, key order or escape
 * would change what is signed. A fixed identity makes signatures repeatable, which lets one be
 * compared with a constant.
 */
#include "printer_report/report.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "zu/domain_tags.hpp"
#include "zu/hex.hpp"

namespace printer_report {
namespace {

using printer_report_api::ReportError;

// The secret is the bytes 1 to 32 in order, so the key pair is the same in each run.
zu_identity::Identity fixed_identity() {
  std::array<std::uint8_t, 32> seed{};
  std::iota(seed.begin(), seed.end(), std::uint8_t{1});
  return zu_identity::Identity::from_secret_bytes(seed);
}

// The node id that belongs to fixed_identity(); ReferenceSignature checks that the two agree.
const std::string kNode = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";

// The other fields are acceptable as they stand, so the digest alone decides whether tidy takes
// the printer.
ReportPrinter printer(std::string serial_sha) { return ReportPrinter{"X1C", std::move(serial_sha), "IDLE", {}, {}}; }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts characters, not bytes: cutting at 2 keeps the h and the two-byte letter after
// it, three bytes in all. A byte that is not UTF-8 is replaced and the text is still accepted.
// Spaces inside the text stay, so the result may end in some.
TEST(PrinterReportClip, Table) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"  abc \n", 10, "abc"},
      {"abc", 0, ""},
      {"abcdef", 3, "abc"},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {repeat("\xc3\xa9", 45), 40, repeat("\xc3\xa9", 40)},           // 40 letters, 80 bytes
      {"\xe3\x80\x80x\xc2\xa0", 5, "x"},                              // ideographic space, no-break space
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80"},    // never inside a character
      {"a\xff" "b", 5, "a\xef\xbf\xbd" "b"},                          // not UTF-8: U+FFFD
      {"  a  b  ", 3, "a  "},                                         // trimmed first, then cut
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.n), c.want) << c.text << " " << c.n;
}

// The limits shown are 16 characters for kind, 60 for maker and model, 40 per material, three
// volume entries and 100000 for each volume entry and the count. So {0, 200000, 5, 7} becomes {0,
// 100000, 5}. Values over a limit are cut down and do not fail the request.
TEST(PrinterReportTidy, Machines) {
  struct Case {
    ReportMachine in;
    ReportMachine want;
  };
  // Twenty materials with a blank at index 2. The list is cut to its first 16 entries before
  // blanks are dropped, so 15 remain, m0 to m15 without m2. Dropping blanks first would have let
  // m16 in.
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(i == 2 ? "   " : "m" + std::to_string(i));
  std::vector<std::string> fifteen;
  for (int i = 0; i < 16; ++i) {
    if (i != 2) fifteen.push_back("m" + std::to_string(i));
  }
  const Case cases[] = {
      {{" FDM ", "Acme", "M1", {0, 200000, 5, 7}, {}, 4294967295u}, {"fdm", "Acme", "M1", {0, 100000, 5}, {}, 100000}},
      {{"ABCDEFGHIJKLMNOPQRS", "", "", {}, twenty, 0}, {"abcdefghijklmnop", "", "", {}, fifteen, 0}},
      {{"\xce\xa3\xce\x91\xce\xa3", "", "", {}, {}, 1}, {"\xcf\x83\xce\xb1\xcf\x82", "", "", {}, {}, 1}},  // final sigma
      {{"\xc4\xb0", "", "", {}, {}, 1}, {"i\xcc\x87", "", "", {}, {}, 1}},                             // full mapping
      {{"sla", repeat("x", 61), " " + repeat("y", 60) + "z", {100000, 100001}, {" PLA ", repeat("p", 41)}, 100000},
       {"sla", repeat("x", 60), repeat("y", 60), {100000, 100000}, {"PLA", repeat("p", 40)}, 100000}},
  };
  for (const auto& c : cases) {
    auto t = tidy(SendReq{{c.in}, {}, ""});
    ASSERT_TRUE(t.has_value()) << t.error().message;
    ASSERT_EQ(t->machines.size(), 1u);
    EXPECT_EQ(t->machines[0], c.want) << c.in.kind;
  }
}

// Printers are cut at 40 characters for the model, 24 for the state and 16 filaments. The leading
// spaces do not use up the model's 40, the blank nozzle disappears and the digest is lower-cased.
// The plain ws address has no effect, as tidy does not judge the destination.
TEST(PrinterReportTidy, Printers) {
  const ReportPrinter in{"  " + repeat("\xc3\xa9", 45), "0123456789ABCDEF", repeat("s", 30), {" 0.4 ", "", "0.6"},
                         std::vector<std::string>(20, "PLA")};
  auto t = tidy(SendReq{{}, {in}, "ws://ignored"});
  ASSERT_TRUE(t.has_value());
  const ReportPrinter want{repeat("\xc3\xa9", 40), "0123456789abcdef", repeat("s", 24), {"0.4", "0.6"},
                           std::vector<std::string>(16, "PLA")};
  EXPECT_EQ(t->printers, std::vector<ReportPrinter>{want});
}

// Upper-case digits pass, but nothing is trimmed or cut to fit. Two rows are 16 bytes long and
// still fail: one ends in a two-byte letter after 14 digits, the other starts with a space. A
// length check alone would let both through.
TEST(PrinterReportTidy, SerialDigestsMustBeSixteenHexDigits) {
  struct Case {
    std::string sha;
    bool ok;
  };
  const Case cases[] = {
      {"0123456789abcdef", true},       {"0123456789ABCDEF", true},         {"0123456789abcde", false},
      {"0123456789abcdef0", false},     {"0123456789abcdeg", false},        {"0123456789abcd\xc3\xa9", false},
      {" 123456789abcdef", false},      {"", false},
  };
  for (const auto& c : cases) {
    auto t = tidy(SendReq{{}, {printer(c.sha)}, ""});
    EXPECT_EQ(t.has_value(), c.ok) << c.sha;
    if (!t) {
      EXPECT_EQ(t.error(), ReportError::invalid("serial_sha: 16 hex characters (serial_sha(serial))"));
    }
  }
  // The first bad printer ends tidying, whatever follows.
  auto t = tidy(SendReq{{}, {printer("0123456789abcdef"), printer("bad"), printer("0123456789abcdef")}, ""});
  EXPECT_FALSE(t.has_value());
}

// The limit is on machines and printers together: 100 and 100 pass, one more printer makes 201.
TEST(PrinterReportTidy, AtMostTwoHundredItems) {
  SendReq req;
  req.machines.assign(100, ReportMachine{"fdm", "", "", {}, {}, 1});
  req.printers.assign(100, printer("0123456789abcdef"));
  auto ok = tidy(req);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->machines.size() + ok->printers.size(), 200u);
  // This printer's digest is bad as well, so the error expected below shows that the count is
  // checked before the digests.
  req.printers.push_back(printer("not even hex"));
  auto refused = tidy(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ReportError::invalid("201 items: at most 200 per report"));
}

// The digest is the first 16 hex digits of SHA-256 over the trimmed serial. A serial of spaces
// therefore gives the same digest as an empty one.
TEST(PrinterReportSerial, Digest) {
  struct Case {
    std::string serial;
    std::string sha;
  };
  const Case cases[] = {
      {"ABC", "b5d4045c3f466fa9"},
      {" ABC\n", "b5d4045c3f466fa9"},
      {"", "e3b0c44298fc1c14"},
      {"   ", "e3b0c44298fc1c14"},
      {"01P00A123456789", "d8d24c34551ed7ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_sha(c.serial), c.sha) << c.serial;
}

// An empty report keeps both lists as empty arrays. The fixed text is 54 bytes and the node 64,
// hence 118 plus the digits of the time: 119 bytes at time 0, 138 at the largest 64-bit value,
// which must be printed in full.
TEST(PrinterReportBody, EmptyRequest) {
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{1700000000000}, std::numeric_limits<std::uint64_t>::max()}) {
    const std::string b = body(kNode, at, Tidied{});
    const std::string digits = std::to_string(at);
    EXPECT_EQ(b, R"({"v":1,"node":")" + kNode + R"(","at_ms":)" + digits + R"(,"machines":[],"printers":[]})");
    EXPECT_EQ(b.size(), 118 + digits.size());
  }
}

TEST(PrinterReportBody, StringsEscapeOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"/ \x7f \xc3\xa9 \xe2\x82\xac", "\"/ \x7f \xc3\xa9 \xe2\x82\xac\""},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
  };
  for (const auto& c : cases) {
    // The lists are filled by hand, without tidy, so that control characters and spaces reach
    // body() untouched.
    Tidied lists;
    lists.printers.push_back(ReportPrinter{c.text, "0123456789abcdef", "", {}, {}});
    const std::string b = body("n", 1, lists);
    EXPECT_EQ(b, R"({"v":1,"node":"n","at_ms":1,"machines":[],"printers":[{"model":)" + c.json +
                     R"(,"serial_sha":"0123456789abcdef","state":"","nozzles":[],"filaments":[]}]})");
  }
}

TEST(PrinterReportSign, ReferenceSignature) {
  // The input is left untidy on purpose: " FDM" and " PETG " come out as "fdm" and "PETG" in the
  // body, so sign tidies by itself. The address must not show up there.
  const SendReq req{{ReportMachine{" FDM", "Acme", "M1", {256, 256, 256}, {"PLA", " PETG "}, 2}},
                    {ReportPrinter{"X1C", serial_sha("ABC"), "IDLE", {"0.4"}, {"PLA"}}},
                    "wss://never.part.of.the.report/"};
  auto s = sign(req, fixed_identity(), 1700000000000);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->node, kNode);
  EXPECT_EQ(s->body,
            R"({"v":1,"node":")" + kNode +
                R"(","at_ms":1700000000000,"machines":[{"kind":"fdm","maker":"Acme","model":"M1",)"
                R"("volume_mm":[256,256,256],"materials":["PLA","PETG"],"count":2}],"printers":[{"model":"X1C",)"
                R"("serial_sha":"b5d4045c3f466fa9","state":"IDLE","nozzles":["0.4"],"filaments":["PLA"]}]})");
  // Depends on the identity, the time and each byte of the body. If the body above still matches
  // and this does not, the tag or the signing has changed.
  EXPECT_EQ(s->sig,
            "7c9983de2821be1a3f42705503e8f87db55dbd961d75e3fbcdcaa2e4745d42fa46a8b57e1752c184263a3698f0fd7f6cdf4bf"
            "ff9f801c72ac4ae9ae2b81fac08");

  // The signature covers the report tag and the body, nothing else.
  const zu::Bytes message = signed_message(s->body);
  // The tag is 18 bytes long and is compared with literal text, so a changed constant cannot slip
  // through by changing both sides.
  EXPECT_EQ(std::string(message.begin(), message.begin() + 18), "zu-printer-report1");
  EXPECT_EQ(zu::tags::kPrinterReport, "zu-printer-report1");
  const auto sig = zu::hex_decode(s->sig).value();
  const auto key = zu::hex_decode(s->node).value();
  // The key comes from the report's own node field, so the report can be checked without other
  // knowledge of the sender.
  EXPECT_TRUE(zu_identity::verify(std::span<const std::uint8_t, 32>(key.data(), 32), message,
                                  std::span<const std::uint8_t, 64>(sig.data(), 64))
                  .has_value());
}

// Ed25519 signatures use no randomness, so equal inputs give equal reports. The time is part of
// the body, so one millisecond more gives another signature.
TEST(PrinterReportSign, SameInputsSameSignatureOtherTimeOtherSignature) {
  const SendReq req{{}, {printer("0123456789abcdef")}, ""};
  auto a = sign(req, fixed_identity(), 5);
  auto b = sign(req, fixed_identity(), 5);
  auto c = sign(req, fixed_identity(), 6);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->sig, c->sig);
  // 64 signature bytes written as lower-case hex.
  EXPECT_EQ(a->sig.size(), 128u);
  EXPECT_EQ(a->sig.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// sign passes on tidy's error, so a refused request yields neither a body nor a signature.
TEST(PrinterReportSign, RefusedRequestsSignNothing) {
  SendReq req;
  req.printers.push_back(printer("xyz"));
  auto s = sign(req, fixed_identity(), 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(why(s.error()), "serial_sha: 16 hex characters (serial_sha(serial))");
  EXPECT_EQ(s.error().kind, ReportError::Kind::Invalid);
}

// The lower bound would catch a clock in seconds, the upper one a clock in microseconds. A whole
// minute of slack keeps a slow test run from failing.
TEST(PrinterReportTime, NowIsMilliseconds) {
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60'000u);
}

}  // namespace
}  // namespace printer_report
