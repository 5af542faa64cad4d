/*
 * Pins down how the printer records cross the JSON boundary, including the exact error texts, so a
 * reworded reader message fails here. Argument texts are parsed to a generic value and then read
 * into a record, while answers go from record to value to compact text. Tables of cases pair an
 * input with its expected message, or with the marker <read> when reading must succeed. No
 * printer, network or store is involved.
 */
#include "printer_pair_api/records.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "zu_json/json.hpp"

namespace printer_pair_api {
namespace {

// A text that does not parse marks the test as failed but does not stop it; the caller then goes
// on with a default-constructed value.
zu_json::Value parsed(std::string_view text) {
  auto v = zu_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : zu_json::Value();
}

// Folds both outcomes into one string so a table can compare them: the marker <read> on success,
// otherwise the reader's message.
std::string scan_error(std::string_view text) {
  auto r = ScanReq::from_value(parsed(text));
  return r ? "<read>" : r.error();
}

TEST(PrinterPairApiPrinterRecords, ScanReq) {
  auto object = ScanReq::from_value(parsed(R"({"secs":5,"other":[1]})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->secs, 5u);
  auto array = ScanReq::from_value(parsed("[5]"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->secs, 5u);

  struct Case {
    std::string_view text;
    std::string_view result;
  };
  // Only type and width are checked when reading: 0 and 60 pass although a scan accepts 1 to 15
  // seconds. 4294967296 is 2^32, one more than the field can hold. 5.0 and 5e0 are refused
  // although whole, because they are floating point values. Field names are case-sensitive, so
  // Secs is skipped as an unknown member and secs is reported missing.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct ScanReq with 1 element"},
      {"[5,6]", "invalid length 2, expected fewer elements in array"},
      {R"({"secs":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"secs":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"secs":5e0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"secs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"secs":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"secs":0})", "<read>"},
      {R"({"secs":60})", "<read>"},
      {R"({"Secs":5})", "missing field `secs`"},
      {"null", "invalid type: null, expected struct ScanReq"},
      {"5", "invalid type: integer `5`, expected struct ScanReq"},
      {R"("x")", "invalid type: string \"x\", expected struct ScanReq"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_error(c.text), c.result) << c.text;
}

TEST(PrinterPairApiPrinterRecords, ArgumentRecords) {
  auto pair = PairReq::from_value(parsed(R"({"code":"","ip":"10.0.0.2","serial":" S1 "})"));
  ASSERT_TRUE(pair);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*pair, (PairReq{" S1 ", "10.0.0.2", ""}));  // taken as given, not trimmed
  // An empty code was read above, but null does not stand in for an empty string.
  auto null_code = PairReq::from_value(parsed(R"({"code":null,"ip":"i","serial":"s"})"));
  ASSERT_FALSE(null_code);
  EXPECT_EQ(null_code.error(), "invalid type: null, expected a string");
  auto short_pair = PairReq::from_value(parsed(R"(["s","i"])"));
  ASSERT_FALSE(short_pair);
  EXPECT_EQ(short_pair.error(), "invalid length 2, expected struct PairReq with 3 elements");

  auto serial = Serial::from_value(parsed(R"(["S1"])"));
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->serial, "S1");
  EXPECT_EQ(Serial::from_value(parsed("[]")).error(), "invalid length 0, expected struct Serial with 1 element");
  auto id = MachineId::from_value(parsed(R"({"id":"m1"})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, "m1");
  EXPECT_EQ(MachineId::from_value(parsed("true")).error(), "invalid type: boolean `true`, expected struct MachineId");
}

TEST(PrinterPairApiPrinterRecords, Machine) {
  // Filled by position, so the values follow the declaration order of the fields.
  const Machine m{"m1", "fdm", "Maker", "X1", {256, 256, 256}, {"PLA", "PETG"}, 2, "note"};
  const zu_json::Value v = m.to_value();
  EXPECT_EQ(zu_json::to_compact(v),
            R"({"count":2,"id":"m1","kind":"fdm","maker":"Maker","materials":["PLA","PETG"],"model":"X1",)"
            R"("note":"note","volume_mm":[256,256,256]})");
  auto back = Machine::from_value(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // An array has no names to match, so swapping two string fields in the form would still read but
  // put the values in the wrong members; this comparison catches that.
  auto array = Machine::from_value(parsed(R"(["m1","fdm","Maker","X1",[256,256,256],["PLA","PETG"],2,"note"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, m);

  struct Case {
    std::string_view text;
    std::string_view result;
  };
  // The second case lacks both id and note, and the message names id, the first in declaration
  // order. A bad element inside volume_mm fails the whole record with the element's own message.
  // The arrays of 7 and 9 elements sit on either side of the 8 fields.
  const Case cases[] = {
      {R"({"id":"","kind":"","maker":"","model":"","volume_mm":[],"materials":[],"count":0})", "missing field `note`"},
      {R"({"kind":"","maker":"","model":"","volume_mm":[],"materials":[],"count":0})", "missing field `id`"},
      {R"({"id":"","kind":"","maker":"","model":"","volume_mm":[-1],"materials":[],"count":0,"note":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"","kind":"","maker":"","model":"","volume_mm":[1.5],"materials":[],"count":0,"note":""})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"","kind":"","maker":"","model":"","volume_mm":[],"materials":[],"count":0,"note":""})", "<read>"},
      {R"({"id":"","kind":"","maker":"","model":"","volume_mm":{},"materials":[],"count":0,"note":""})",
       "invalid type: map, expected a sequence"},
      {R"(["","","","",[],[],0])", "invalid length 7, expected struct Machine with 8 elements"},
      {R"(["","","","",[],[],0,"",1])", "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = Machine::from_value(parsed(c.text));
    EXPECT_EQ(r ? std::string("<read>") : r.error(), c.result) << c.text;
  }
}

TEST(PrinterPairApiPrinterRecords, AnswersAreValuesInKeyOrder) {
  EXPECT_EQ(zu_json::to_compact((Health{true, "in-app", 0}.to_value())), R"({"ok":true,"uptime_s":0,"version":"in-app"})");
  const Seen seen{"S1", "C11", "P1P", "", "10.0.0.2", "", ""};
  EXPECT_EQ(zu_json::to_compact(seen.to_value()),
            R"({"bind":"","connect":"","ip":"10.0.0.2","model":"C11","model_name":"P1P","name":"","serial":"S1"})");

  // Absent optionals are written as null and empty lists as [], so every member is present even
  // before the first reading.
  Printer never_read{"S1", "C11", "desk", "10.0.0.2", "", std::nullopt, std::nullopt, "", {}, {}, 0, "not read yet"};
  EXPECT_EQ(zu_json::to_compact(never_read.to_value()),
            R"({"error":"not read yet","filaments":[],"ip":"10.0.0.2","job":"","model":"C11","name":"desk",)"
            R"("nozzles":[],"progress":null,"remaining_min":null,"serial":"S1","state":"","t":0})");
  Printer busy = never_read;
  busy.state = "RUNNING";
  busy.progress = 42.0;
  // JSON has no NaN, so this must come out as null, just like an absent value.
  busy.remaining_min = std::nan("");
  busy.nozzles = {"0.4"};
  busy.t = -5;
  busy.error.clear();
  const std::string text = zu_json::to_compact(busy.to_value());
  // The two members are neighbours in key order, so one search checks both; it also shows that
  // 42.0 keeps its decimal part.
  EXPECT_NE(text.find(R"("progress":42.0,"remaining_min":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("t":-5)"), std::string::npos) << text;
}

TEST(PrinterPairApiPrinterRecords, PairErrorCarriesItsMessage) {
  const PairError e = PairError::not_found("no pairing S1");
  EXPECT_EQ(e.kind, PairError::Kind::NotFound);
  EXPECT_EQ(e.message, "no pairing S1");
}

}  // namespace
}  // namespace printer_pair_api
