// The parts of discovery that need no network; scans themselves run only in
// a private network namespace (scan_test.cpp).

#include <gtest/gtest.h>

#include "printer_pair/ssdp.hpp"
#include "printer_pair_testing/run.hpp"
#include "zu/utf8.hpp"

namespace printer_pair {
namespace {

// The size is checked apart from the text, so a lost carriage return or a missing empty line at
// the end shows up as a wrong count.
TEST(PrinterPairSsdpSearchRequest, Is121BytesOfTheFixedLines) {
  EXPECT_EQ(kSearchRequest.size(), 121u);
  EXPECT_EQ(kSearchRequest,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n"
            "ST: urn:bambulab-com:device:3dprinter:1\r\n\r\n");
}

// A code that is not in the table comes back unchanged, as C14 does. Matching respects letter
// case, so "c12" is unknown too and is not turned into P1S.
TEST(PrinterPairSsdpModelName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"N1", "A1 mini"}, {"N2S", "A1"},       {"N6", "H2D Pro"},      {"N7", "P2S"},
      {"C11", "P1P"},    {"C12", "P1S"},      {"C13", "X1E"},         {"O1D", "H2D"},
      {"O1S", "H2S"},    {"BL-P001", "X1 Carbon"}, {"BL-P002", "X1"}, {"C14", "C14"},
      {"c12", "c12"},    {"", ""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(model_name(code), name) << code;
}

// Its Location differs from the sender address that the test passes in, so the result shows which
// of the two was used.
const char* kAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Location: 192.168.1.20\r\n"
    "USN: 01P00A123456789\r\n"
    "DevModel.bambu.com: C12\r\n"
    "DevName.bambu.com: Workshop P1S\r\n"
    "DevConnect.bambu.com: lan\r\n"
    "DevBind.bambu.com: free\r\n"
    "\r\n";

TEST(PrinterPairParseSsdp, ReadsAnAnswer) {
  auto s = parse_ssdp(kAnswer, "10.0.0.9");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (Seen{"01P00A123456789", "C12", "P1S", "Workshop P1S", "192.168.1.20", "lan", "free"}));
}

TEST(PrinterPairParseSsdp, HeaderNamesInAnyCase) {
  // Also covers lines that end in a bare newline, and spaces around both name and value. With no
  // Location header the sender's address is used; the other absent headers give empty text.
  auto s = parse_ssdp("NOTIFY * HTTP/1.1\nusn: X1\nDEVMODEL.BAMBU.COM: N1\n  devname.Bambu.Com :  Tiny  \n", "10.0.0.9");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->serial, "X1");
  EXPECT_EQ(s->model, "N1");
  EXPECT_EQ(s->model_name, "A1 mini");
  EXPECT_EQ(s->name, "Tiny");
  EXPECT_EQ(s->ip, "10.0.0.9");
  EXPECT_EQ(s->connect, "");
  EXPECT_EQ(s->bind, "");
}

// The serial must be present and not empty, while for the model the header alone is enough, even
// with no value. The search request has no model header, so a scan that hears its own question
// does not list it as a printer.
TEST(PrinterPairParseSsdp, NeedsModelHeaderAndSerial) {
  EXPECT_FALSE(parse_ssdp("USN: A\r\n\r\n", "1.2.3.4").has_value());
  EXPECT_FALSE(parse_ssdp("USN:\r\nDevModel.bambu.com: C12\r\n", "1.2.3.4").has_value());
  EXPECT_FALSE(parse_ssdp("DevModel.bambu.com: C12\r\n", "1.2.3.4").has_value());
  EXPECT_FALSE(parse_ssdp(std::string(kSearchRequest), "1.2.3.4").has_value()) << "our own search";
  auto empty_model = parse_ssdp("USN: A\r\nDevModel.bambu.com:\r\n", "1.2.3.4");
  ASSERT_TRUE(empty_model.has_value());
  EXPECT_EQ(empty_model->model, "");
  EXPECT_EQ(empty_model->model_name, "");
}

TEST(PrinterPairParseSsdp, LocationOrSender) {
  // An empty Location counts as a missing one, so the sender's address is used.
  EXPECT_EQ(parse_ssdp("USN: A\r\nDevModel.bambu.com: C12\r\nLocation:\r\n", "10.1.1.1")->ip, "10.1.1.1");
  EXPECT_EQ(parse_ssdp("USN: A\r\nDevModel.bambu.com: C12\r\nLOCATION: 192.168.1.20\r\n", "10.1.1.1")->ip,
            "192.168.1.20");
}

TEST(PrinterPairParseSsdp, LaterHeaderWinsAndValueKeepsColons) {
  // A line is split at its first colon only, so the colons of the value survive. The value is
  // taken as it stands, without a check that it is an address. Of two USN lines, the second one
  // counts.
  auto s = parse_ssdp("USN: A\r\nUSN: B\r\nDevModel.bambu.com: C12\r\nLocation: http://x:80/\r\n", "1.1.1.1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->serial, "B");
  EXPECT_EQ(s->ip, "http://x:80/");
}

TEST(PrinterPairParseSsdp, InvalidUtf8StillParses) {
  // The stray byte is replaced before parsing by U+FFFD, which is EF BF BD in UTF-8, and so it
  // becomes part of the serial.
  auto s = parse_ssdp(zu::lossy_utf8("USN: A\xFF\r\nDevModel.bambu.com: C12\r\n"), "1.1.1.1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->serial, "A\xEF\xBF\xBD");
}

TEST(PrinterPairSsdpScan, RefusesSecondsOutside1To15WithoutOpeningAnything) {
  // 0 and 16 lie just outside the allowed range on either side.
  for (std::uint32_t secs : {0u, 16u, 60u}) {
    auto r = printer_pair_testing::run_sync(scan(secs));
    ASSERT_FALSE(r.has_value()) << secs;
    EXPECT_EQ(r.error(), PairError::invalid("secs is 1..=15"));
  }
}

}  // namespace
}  // namespace printer_pair
