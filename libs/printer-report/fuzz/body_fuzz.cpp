// Tidying and the report body for any field contents: the body is always one
// JSON object that reads back with the tidied lists, clipped texts are UTF-8
// and within their limits, serial digests are 16 lower-case hex digits.
//
// Input: texts separated by 0x00 bytes. The first text picks the field layout
// through its length; the others fill machines (kind, maker, model, material,
// material) and printers (model, serial_sha, state, nozzle, filament) in turn.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "printer_report/report.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> texts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      texts.emplace_back();
    } else {
      texts.back() += static_cast<char>(data[i]);
    }
  }
  for (const std::string& t : texts) {
    for (std::size_t n : {0, 1, 3, 16, 40}) {
      const std::string c = printer_report::clip(t, n);
      check(zu::is_valid_utf8(c));
      check(chars(c) <= n);
    }
    const std::string sha = printer_report::serial_sha(t);
    check(sha.size() == 16 && sha.find_first_not_of("0123456789abcdef") == std::string::npos);
  }

  printer_report::SendReq req;
  const bool printers_first = texts[0].size() % 2 == 1;
  std::size_t i = 1;
  auto next = [&]() -> std::string { return i < texts.size() ? texts[i++] : std::string(); };
  while (i < texts.size()) {
    const bool printer = printers_first == (req.machines.size() >= req.printers.size());
    if (printer) {
      std::string model = next(), sha = next(), state = next(), nozzle = next(), filament = next();
      req.printers.push_back({model, sha, state, {nozzle}, {filament}});
    } else {
      std::string kind = next(), maker = next(), model = next(), a = next(), b = next();
      const auto volume = static_cast<std::uint32_t>(kind.size() * 65537u);
      req.machines.push_back({kind, maker, model, {volume, 0, volume * 3u, 7}, {a, b}, volume});
    }
  }

  auto lists = printer_report::tidy(req);
  if (!lists) return 0;
  const std::string body = printer_report::body("node", 42, *lists);
  auto value = zu_json::parse(body);
  check(value.has_value());
  check(value->member("machines").size() == lists->machines.size());
  check(value->member("printers").size() == lists->printers.size());
  for (std::size_t m = 0; m < lists->machines.size(); ++m) {
    const auto& got = value->member("machines").element(m);
    check(got.member("kind").if_string() != nullptr && *got.member("kind").if_string() == lists->machines[m].kind);
    check(got.member("model").if_string() != nullptr && chars(*got.member("model").if_string()) <= 60);
    check(got.member("volume_mm").size() <= 3);
    check(got.member("materials").size() <= 16);
  }
  for (std::size_t p = 0; p < lists->printers.size(); ++p) {
    const auto& got = value->member("printers").element(p);
    check(got.member("state").if_string() != nullptr && *got.member("state").if_string() == lists->printers[p].state);
  }
  return 0;
}
