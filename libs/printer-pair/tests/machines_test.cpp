// The rules of an inventory entry (owner::checked).

#include <gtest/gtest.h>

#include <functional>

#include "printer_pair/owner.hpp"

namespace printer_pair::owner {
namespace {

// The exact texts checked() reports. One text covers a whole rule, so a bad maker and a bad model
// give the same message.
const char* kKind = "kind: fdm, resin, sls, mjf, metal or other";
const char* kNames = "maker and model: the names on the machine (e.g. EOS, P 396), up to 60 and 80 characters";
const char* kVolume = "build volume: x, y and z in mm, each 1 to 5000, or leave it empty";
const char* kCount = "count: how many of this machine, 1 to 10000";
const char* kMaterials = "materials: up to 20, each up to 40 characters (e.g. PA 2200)";
const char* kNote = "note: up to 300 characters";

// A machine that passes all the rules. Each case below starts from a fresh copy and changes it, so
// a failure comes from that change.
Machine good() { return Machine{"", "fdm", "EOS", "P 396", {}, {"PA 2200"}, 1, ""}; }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Gives the message of the broken rule, or an empty text if the machine passes. A failure of
// another kind than Invalid is reported here as well.
std::string failure(const Machine& m) {
  auto r = checked(m);
  if (r) return "";
  EXPECT_EQ(r.error().kind, PairError::Kind::Invalid);
  return r.error().message;
}

TEST(PrinterPairMachineChecked, Normalises) {
  // Outer white space goes and inner runs become one space, with tabs, line breaks, the no-break
  // space and the em space all counted as white. The kind is lowered, and blank materials are
  // dropped, which leaves one of three.
  Machine m{"  m12 ", " FDM ", "  Big   Name\tCo ", "\u00A0P  396\u2003", {1, 2, 3}, {"  ", "PA\n 2200", ""}, 2,
            "  a\r\n note  "};
  Machine n = checked(m).value();
  EXPECT_EQ(n, (Machine{"m12", "fdm", "Big Name Co", "P 396", {1, 2, 3}, {"PA 2200"}, 2, "a note"}));
}

TEST(PrinterPairMachineChecked, Rules) {
  struct Case {
    std::function<void(Machine&)> change;
    const char* message;  // "" passes
  };
  const Case cases[] = {
      {[](Machine& m) { m.kind = "fff"; }, kKind},
      {[](Machine& m) { m.kind = "Resin"; }, ""},
      {[](Machine& m) { m.kind = "\u0130"; }, kKind},
      {[](Machine& m) { m.maker = "   "; }, kNames},
      {[](Machine& m) { m.maker = repeat("\u00E9", 60); }, ""},
      {[](Machine& m) { m.maker = repeat("\u00E9", 61); }, kNames},
      {[](Machine& m) { m.model = repeat("a", 80); }, ""},
      {[](Machine& m) { m.model = repeat("a", 81); }, kNames},
      {[](Machine& m) { m.volume_mm = {}; }, ""},
      {[](Machine& m) { m.volume_mm = {200, 200}; }, kVolume},
      {[](Machine& m) { m.volume_mm = {0, 200, 200}; }, kVolume},
      {[](Machine& m) { m.volume_mm = {5000, 5000, 5000}; }, ""},
      {[](Machine& m) { m.volume_mm = {5001, 1, 1}; }, kVolume},
      {[](Machine& m) { m.count = 0; }, kCount},
      {[](Machine& m) { m.count = 10000; }, ""},
      {[](Machine& m) { m.count = 10001; }, kCount},
      {[](Machine& m) { m.materials = std::vector<std::string>(20, "PLA"); }, ""},
      {[](Machine& m) { m.materials = std::vector<std::string>(21, "PLA"); }, kMaterials},
      {[](Machine& m) {
         m.materials = std::vector<std::string>(20, "PLA");
         // Blank materials are dropped before counting, so this twenty-first entry does no harm.
         m.materials.push_back(" ");
       },
       ""},
      {[](Machine& m) { m.materials = {repeat("x", 40)}; }, ""},
      {[](Machine& m) { m.materials = {repeat("x", 41)}; }, kMaterials},
      {[](Machine& m) { m.note = repeat("n", 300); }, ""},
      {[](Machine& m) { m.note = repeat("n", 301); }, kNote},
      {[](Machine& m) { m.note = " \t "; }, ""},
      {[](Machine& m) {  // the first broken rule is reported
         // Both kind and count are wrong; kind is checked first.
         m.kind = "x";
         m.count = 0;
       },
       kKind},
  };
  int i = 0;
  for (const auto& c : cases) {
    Machine m = good();
    c.change(m);
    // The cases have no names, so the index tells which one failed.
    EXPECT_EQ(failure(m), c.message) << "case " << i;
    ++i;
  }
}

TEST(PrinterPairMachineChecked, WhiteOnlyNoteIsStoredEmpty) {
  Machine m = good();
  // U+3000 is the ideographic space, which counts as white too.
  m.note = " \u3000 ";
  EXPECT_EQ(checked(m)->note, "");
}

}  // namespace
}  // namespace printer_pair::owner
