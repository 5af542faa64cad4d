// The first face's document, made by the window as the shell page's main.js
// makes a face's document (assembleFace), so the start page can hold that
// face's frame before main.js has even arrived. The rules are main.js's
// patterns, followed here step by step:
//   LINK_RE   <link\b[^>]*?\brel="stylesheet"[^>]*?\bhref="([^"]*)"[^>]*>        (any case)
//   SCRIPT_RE <script\b([^>]*?)\bsrc="([^"]*)"([^>]*)>\s*<\/script\s*>           (any case)
// and the shim's text and the face sandbox are read from main.js itself.

#include <cstdint>
#include <set>

#include "ascii_text.hpp"
#include "bramble_native/ipc.hpp"
#include "bramble_native/startup.hpp"
#include "zu_json/json.hpp"

namespace bramble_native {
namespace {

using ascii::is_word;
// ASCII only, as the patterns have no "u" flag.
using ascii::starts_with_any_case;

// The bytes of the JavaScript white space (\s) at `at` of UTF-8 text, or 0.
std::size_t space_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2) return at + 1 < text.size() && byte(at + 1) == 0xA0 ? 2 : 0;
  if ((c & 0xF0) != 0xE0 || at + 2 >= text.size() || (byte(at + 1) & 0xC0) != 0x80 || (byte(at + 2) & 0xC0) != 0x80) {
    return 0;
  }
  const std::uint32_t point = ((c & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
  const bool space = point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 ||
                     point == 0x202F || point == 0x205F || point == 0x3000 || point == 0xFEFF;
  return space ? 3 : 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
  for (std::size_t n = space_at(text, at); n != 0; n = space_at(text, at)) at += n;
  return at;
}

// The first `lower` in [from, to) with no word character before it (\b).
std::size_t find_attribute(std::string_view text, std::size_t from, std::size_t to, std::string_view lower) {
  for (std::size_t at = from; at < to; ++at) {
    if (!is_word(text[at - 1]) && starts_with_any_case(text, at, lower)) return at;
  }
  return std::string_view::npos;
}

// One try of a pattern at one place: a match up to `end`, or none, and then
// no match begins before `end` either.
struct TagMatch {
  bool matched = false;
  std::size_t end = 0;
  std::string_view address;        // the href or src value
  std::string_view before, after;  // SCRIPT_RE's other two groups
};

// Where a tag's try fails, so does the try of the same tag starting anywhere
// up to the tag's first '>': its candidates are some of the first's, and a
// candidate fails or matches wherever the tag began. Skipping there keeps a
// page of unclosed tags from costing the square of its length.
TagMatch no_match(std::size_t resume) { return TagMatch{false, resume, {}, {}, {}}; }

// LINK_RE at `at`. Where the first rel and the href after it do not make a
// match, no later pair does either: each later candidate's closing quote
// and '>' come after the first's.
TagMatch link_at(std::string_view text, std::size_t at) {
  const std::size_t from = at + 5;
  if (!starts_with_any_case(text, at, "<link") || (from < text.size() && is_word(text[from]))) return no_match(at + 1);
  const std::size_t tag_end = std::min(text.find('>', from), text.size());
  const std::size_t rel = find_attribute(text, from, tag_end, "rel=\"stylesheet\"");
  const std::size_t href = rel == std::string_view::npos ? rel : find_attribute(text, rel + 16, tag_end, "href=\"");
  const std::size_t quote = href == std::string_view::npos ? href : text.find('"', href + 6);
  const std::size_t close = quote == std::string_view::npos ? quote : text.find('>', quote + 1);
  if (close == std::string_view::npos) return no_match(tag_end);
  return TagMatch{true, close + 1, text.substr(href + 6, quote - href - 6), {}, {}};
}

// SCRIPT_RE at `at`: each src candidate in turn, as the lazy first group
// tries them. All but the last candidate's values end before the tag's
// first '>' (the next candidate's quote ends them), so they share one close,
// which is that '>' itself: it is not looked for again for each of them.
TagMatch script_at(std::string_view text, std::size_t at) {
  const std::size_t from = at + 7;
  if (!starts_with_any_case(text, at, "<script") || (from < text.size() && is_word(text[from]))) {
    return no_match(at + 1);
  }
  const std::size_t tag_end = std::min(text.find('>', from), text.size());
  std::size_t tried_close = std::string_view::npos;
  for (std::size_t src = find_attribute(text, from, tag_end, "src=\""); src != std::string_view::npos;
       src = find_attribute(text, src + 1, tag_end, "src=\"")) {
    const std::size_t quote = text.find('"', src + 5);
    std::size_t close = std::string_view::npos;
    if (quote != std::string_view::npos) close = quote < tag_end ? tag_end : text.find('>', quote + 1);
    if (close == text.size()) close = std::string_view::npos;
    if (close == std::string_view::npos) break;
    if (close == tried_close) continue;
    tried_close = close;
    std::size_t end = skip_spaces(text, close + 1);
    if (!starts_with_any_case(text, end, "</script")) continue;
    end = skip_spaces(text, end + 8);
    if (end < text.size() && text[end] == '>') {
      return TagMatch{true, end + 1, text.substr(src + 5, quote - src - 5), text.substr(from, src - from),
                      text.substr(quote + 1, close - quote - 1)};
    }
  }
  return no_match(tag_end);
}

using Matcher = TagMatch (*)(std::string_view, std::size_t);

// Every match of a global pattern, left to right, none overlapping.
template <typename Each>
void each_match(std::string_view text, Matcher matcher, Each&& each) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos && at < text.size(); at = text.find('<', at)) {
    const TagMatch match = matcher(text, at);
    if (match.matched) each(at, match);
    at = std::max(match.end, at + 1);
  }
}

// main.js's isRelative: no "scheme:" in front and not from the root.
bool is_relative(std::string_view address) {
  std::size_t letters = 0;
  while (letters < address.size() && ascii::is_letter(address[letters])) ++letters;
  if (letters > 0 && letters < address.size() && address[letters] == ':') return false;
  return address.empty() || address.front() != '/';
}

std::string_view main_js() {
  for (const auto& file : frontend_files()) {
    if (file.key == "/main.js") return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
  }
  return {};
}

// The text main.js assigns to `const <name> = ` between `open` and `close`,
// when it holds none of `refused`.
std::optional<std::string_view> main_js_constant(std::string_view name, char open, char close,
                                                 std::string_view refused) {
  const std::string_view js = main_js();
  const std::string opening = "\nconst " + std::string(name) + " = " + open;
  const std::size_t begin = js.find(opening);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t from = begin + opening.size();
  const std::size_t end = js.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view text = js.substr(from, end - from);
  if (text.find_first_of(refused) != std::string_view::npos) return std::nullopt;
  return text;
}

std::string json_text(std::string_view text) { return zu_json::to_compact(zu_json::Value(std::string(text))); }

// A constant of main.js that is a quoted name ('...'), as JSON text.
std::optional<std::string> main_js_name(std::string_view name) {
  const auto text = main_js_constant(name, '\'', '\'', "\\\"");
  if (!text) return std::nullopt;
  return json_text(*text);
}

// A constant of main.js that is a list of quoted names (['a', 'b']), as JSON text.
std::optional<std::string> main_js_names(std::string_view name) {
  const auto text = main_js_constant(name, '[', ']', "\\\"");
  if (!text) return std::nullopt;
  std::string json = "[";
  for (const char c : *text) {
    if (c == '\'') {
      json += '"';
    } else if (c != ' ') {
      json += c;
    }
  }
  return json + "]";
}

// main.js's shimScript: its SHIM template with each @NAME@ replaced once.
std::optional<std::string> shim_script(std::string_view face, std::string_view key) {
  // A template literal read as it stands holds no escape and no substitution.
  const auto shim = main_js_constant("SHIM", '`', '`', "\\$");
  const auto own = main_js_names("SHELL_CMDS");
  const auto bridge = main_js_name("BRIDGE");
  if (!shim || !own || !bridge) return std::nullopt;
  std::string name = json_text(face);
  for (auto lt = name.find('<'); lt != std::string::npos; lt = name.find('<', lt)) name.replace(lt, 1, "\\u003c");
  const std::pair<std::string_view, std::string> values[] = {
      {"@OWN@", *own}, {"@KEY@", json_text(key)}, {"@BRIDGE@", *bridge}, {"@FACE@", name}};
  std::string out;
  for (std::size_t at = 0; at < shim->size();) {
    const std::size_t mark = std::min(shim->find('@', at), shim->size());
    out.append(*shim, at, mark - at);
    at = mark;
    if (at == shim->size()) break;
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      if (shim->substr(at, placeholder.size()) == placeholder) {
        out += value;
        at += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += (*shim)[at++];
  }
  return out;
}

// `text` with every "</script" (any case) as "<\/script".
std::string escape_script_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '<' && starts_with_any_case(text, at, "</script")) {
      out += "<\\/script";
      at += 8;
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> face_document(std::string_view face, std::string_view key, const zu_json::Value& files) {
  const auto file = [&](std::string_view path) -> const std::string* {
    return files.member(std::string(path)).if_string();
  };
  const std::string* html = file("index.html");
  if (html == nullptr || html->empty()) return std::nullopt;

  // What main.js would ask for: each relative style sheet and script once.
  std::set<std::string, std::less<>> wanted;
  each_match(*html, link_at, [&](std::size_t, const TagMatch& m) {
    if (is_relative(m.address)) wanted.emplace(m.address);
  });
  each_match(*html, script_at, [&](std::size_t, const TagMatch& m) {
    if (is_relative(m.address)) wanted.emplace(m.address);
  });
  // A file not read here is left to main.js, which asks for it.
  for (const auto& path : wanted) {
    if (file(path) == nullptr) return std::nullopt;
  }

  // A file put in many times could make a document of any size; that one
  // is left to main.js too.
  bool complete = true;
  const auto fits = [&](const std::string& made) {
    complete = complete && made.size() <= kMostFirstDocumentBytes;
    return complete;
  };
  std::string styled;
  std::size_t copied = 0;
  each_match(*html, link_at, [&](std::size_t at, const TagMatch& m) {
    if (!is_relative(m.address) || !fits(styled)) return;
    styled.append(*html, copied, at - copied).append("<style>").append(*file(m.address)).append("</style>");
    copied = m.end;
  });
  styled.append(*html, copied);
  if (!fits(styled)) return std::nullopt;

  std::string doc;
  copied = 0;
  bool shimmed = false;
  each_match(styled, script_at, [&](std::size_t at, const TagMatch& m) {
    if (!is_relative(m.address) || !fits(doc)) return;
    doc.append(styled, copied, at - copied);
    copied = m.end;
    // A script named only by a style sheet put in above: main.js fails on it.
    if (!wanted.contains(m.address)) {
      complete = false;
      return;
    }
    if (!shimmed) {
      auto shim = shim_script(face, key);
      if (!shim) {
        complete = false;
        return;
      }
      doc += *shim;
      shimmed = true;
    }
    const std::string both = std::string(m.before) + std::string(m.after);
    doc += both.find("type=\"module\"") == std::string::npos ? "<script>" : "<script type=\"module\">";
    doc.append(escape_script_ends(*file(m.address))).append("</script>");
  });
  if (!complete) return std::nullopt;
  doc.append(styled, copied);
  if (!fits(doc)) return std::nullopt;
  return doc;
}

std::optional<std::string> face_frame(std::string_view id, std::string_view document) {
  const auto sandbox = main_js_constant("FACE_SANDBOX", '\'', '\'', "\"&<>");
  // A NUL would not reach the frame as it is.
  if (!sandbox || document.find('\0') != std::string_view::npos) return std::nullopt;
  std::string frame = "<iframe id=\"" + std::string(id) + "\" sandbox=\"" + std::string(*sandbox) + "\" srcdoc=\"";
  frame.reserve(frame.size() + document.size() + document.size() / 8 + 12);
  for (const char c : document) {
    if (c == '&') {
      frame += "&amp;";
    } else if (c == '"') {
      frame += "&quot;";
    } else if (c == '\r') {
      frame += "&#13;";  // the page's own line ends are made "\n"; a reference is kept as it is
    } else {
      frame += c;
    }
  }
  frame += "\"></iframe>";
  return frame;
}

}  // namespace bramble_native
