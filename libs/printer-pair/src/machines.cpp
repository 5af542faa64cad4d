// The rules every inventory entry must meet, with Unicode white space and
// lower case from ICU.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <string_view>

#include "printer_pair/owner.hpp"
#include "zu/text.hpp"

namespace printer_pair::owner {
namespace {

// Lower case, because checked() lowers the input before comparing. Its error message repeats these
// names and has to change with them.
constexpr std::string_view kKinds[] = {"fdm", "resin", "sls", "mjf", "metal", "other"};

// Split at runs of Unicode white space, empty pieces dropped, joined with one
// space.
std::string collapse(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative value for malformed UTF-8. Such bytes are copied unchanged.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // A space is only noted here and written before the next visible character, so none leads or
      // trails: "  P \t 396 " becomes "P 396".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" is two bytes but one
  // character.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

zu::Unexpected<PairError> invalid(const char* message) { return zu::unexpected(PairError::invalid(message)); }

}  // namespace

// Returns a normalised copy. The length limits apply to the collapsed text, so extra white space
// never causes a refusal.
zu::Expected<Machine, PairError> checked(const Machine& machine) {
  Machine m = machine;
  m.kind = zu::change_case(zu::trim_unicode(machine.kind), zu::LetterCase::Lower);
  bool known = false;
  for (std::string_view k : kKinds) known = known || m.kind == k;
  if (!known) return invalid("kind: fdm, resin, sls, mjf, metal or other");

  m.maker = collapse(machine.maker);
  m.model = collapse(machine.model);
  m.note = collapse(machine.note);
  const std::size_t maker = chars(m.maker), model = chars(m.model);
  if (maker < 1 || maker > 60 || model < 1 || model > 80) {
    return invalid("maker and model: the names on the machine (e.g. EOS, P 396), up to 60 and 80 characters");
  }

  if (!m.volume_mm.empty()) {
    bool ok = m.volume_mm.size() == 3;
    for (std::uint32_t v : m.volume_mm) ok = ok && v >= 1 && v <= 5000;
    if (!ok) return invalid("build volume: x, y and z in mm, each 1 to 5000, or leave it empty");
  }

  if (m.count < 1 || m.count > 10000) return invalid("count: how many of this machine, 1 to 10000");

  // `m` began as a copy, so its list is emptied and refilled. Blank entries are dropped before the
  // limit of 20 is applied.
  m.materials.clear();
  for (const std::string& material : machine.materials) {
    std::string c = collapse(material);
    if (!c.empty()) m.materials.push_back(std::move(c));
  }
  bool materials_ok = m.materials.size() <= 20;
  for (const std::string& material : m.materials) materials_ok = materials_ok && chars(material) <= 40;
  if (!materials_ok) return invalid("materials: up to 20, each up to 40 characters (e.g. PA 2200)");

  if (chars(m.note) > 300) return invalid("note: up to 300 characters");

  // An id of white space alone becomes empty, which add_machine takes as a request for a new one.
  m.id = std::string(zu::trim_unicode(machine.id));
  return m;
}

}  // namespace printer_pair::owner
