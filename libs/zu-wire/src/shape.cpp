/*
 * Reduces an operation's request and response types to a 64-bit hash that ignores names which do
 * not affect the encoding. canonical_text writes the api, the operation's id and its two type
 * expressions, replacing each defined type name with a number. It then appends the definitions
 * reached from there, stripped of doc attributes, visibility, field names and variant names, and
 * shape_hash hashes the result. Definitions and tokens are views into the caller's text, so that
 * text must outlive the work.
 */
#include "zu_wire/shape.hpp"

#include <algorithm>
#include <map>

namespace zu_wire {
namespace {

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool starts_identifier(std::string_view tok) {
  if (tok.empty()) return false;
  const char c = tok.front();
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_identifier(std::string_view tok) {
  return starts_identifier(tok) && std::all_of(tok.begin(), tok.end(), is_word_byte);
}

// Type name -> its definition text, from the contract's TYPES.
std::map<std::string_view, std::string_view> definitions(std::span<const std::string_view> types) {
  std::map<std::string_view, std::string_view> defs;
  for (std::string_view text : types) {
    bool after_keyword = false;
    for (std::string_view tok : tokens(text)) {
      // Punctuation leaves the flag alone. A quoted string is one token that starts with its
      // quote, so a keyword inside doc text is never taken for a definition.
      if (!is_identifier(tok)) continue;
      if (after_keyword) {
        defs[tok] = text;  // a later definition of the same name wins
        break;
      }
      after_keyword = tok == "struct" || tok == "enum" || tok == "union" || tok == "type";
    }
  }
  return defs;
}

// A definition's tokens without what leaves its encoding unchanged.
std::vector<std::string_view> canonical_tokens(std::string_view definition) {
  const std::vector<std::string_view> toks = tokens(definition);
  std::vector<std::string_view> kept;
  int depth = 0;
  bool variants = false;
  // Looks at the last kept token, not the last source token, so a skipped `pub` or doc attribute
  // does not hide the brace or comma before a field name.
  const auto last_kept = [&]() -> std::string_view { return kept.empty() ? std::string_view() : kept.back(); };

  for (std::size_t i = 0; i < toks.size(); ++i) {
    const std::string_view tok = toks[i];
    const auto next = [&](std::size_t k) { return i + k < toks.size() ? toks[i + k] : std::string_view(); };

    if (tok == "#" && next(1) == "[" && next(2) == "doc") {
      // Brackets are counted because the attribute may contain some itself; the loop stops on the
      // closing one and the outer increment steps past it.
      int nest = 0;
      for (i += 1; i < toks.size(); ++i) {
        if (toks[i] == "[") ++nest;
        if (toks[i] == "]" && --nest == 0) break;
      }
      continue;
    }
    if (tok == "pub") {
      if (next(1) == "(") {
        for (i += 1; i < toks.size() && toks[i] != ")"; ++i) {
        }
      }
      continue;
    }
    if (depth == 0 && (tok == "struct" || tok == "enum")) {
      variants = tok == "enum";
      kept.push_back(tok);
      if (i + 1 < toks.size()) {
        kept.push_back("_");
        ++i;
      }
      continue;
    }
    if (starts_identifier(tok)) {
      const std::string_view last = last_kept();
      if ((last == "{" || last == ",") && next(1) == ":") {
        ++i;  // the field name and its colon
        continue;
      }
      if (variants && depth == 1 && (last == "(" || last == "," || last == "{")) {
        kept.push_back("v");
        continue;
      }
    }
    if (tok == "(" || tok == "[" || tok == "{") ++depth;
    if (tok == ")" || tok == "]" || tok == "}") --depth;
    kept.push_back(tok);
  }
  return kept;
}

class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::span<const std::string_view> types) : defs_(definitions(types)) {}

  // Writes tokens; a defined type name becomes " #<position of first sight>".
  void append(const std::vector<std::string_view>& toks) {
    for (std::string_view tok : toks) {
      if (defs_.count(tok) == 0) {
        out_ += ' ';
        out_ += tok;
        continue;
      }
      // A linear search gives the number: the first defined name seen is #0, the next new one #1,
      // and repeats reuse theirs. Renaming a type throughout therefore leaves the text unchanged.
      auto it = std::find(order_.begin(), order_.end(), tok);
      const auto pos = static_cast<std::size_t>(it - order_.begin());
      if (it == order_.end()) order_.push_back(tok);
      out_ += " #";
      out_ += std::to_string(pos);
    }
  }

  std::string& out() { return out_; }

  // Appends each reached definition in order of first sight; the list grows meanwhile.
  void append_definitions() {
    // Indexing stays valid while append grows the vector. A name enters the list once, so types
    // that refer to themselves or each other still end the loop.
    for (std::size_t j = 0; j < order_.size(); ++j) {
      out_ += '|';
      append(canonical_tokens(defs_.at(order_[j])));
    }
  }

 private:
  std::map<std::string_view, std::string_view> defs_;
  std::vector<std::string_view> order_;
  std::string out_;
};

}  // namespace

// `->` and `::` stay whole, so the lone `:` after a field name cannot be confused with a path
// separator. Any other punctuation byte is a token of its own.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (c == '"') {
      while (j < n) {
        if (text[j] == '\\') {
          j += 2;
        } else if (text[j++] == '"') {
          break;
        }
      }
      // An escape at the very end moves j past the text, and an unclosed string runs to the end;
      // both are cut back to n.
      j = std::min(j, n);
    } else if (is_word_byte(c)) {
      while (j < n && is_word_byte(text[j])) ++j;
    } else if ((c == '-' && j < n && text[j] == '>') || (c == ':' && j < n && text[j] == ':')) {
      ++j;
    }
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    // The cast stops a negative char from being sign-extended into the upper bits, which would
    // make the hash depend on the platform's char.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// With api `a`, id 7, request `Foo`, response `Vec<Foo>` and `struct Foo { x: u32 }`, the text is
// `a|7 #0 -> Vec < #0 >| struct _ { u32 }`. Any change to this format changes the hashes.
std::string canonical_text(std::string_view api, std::span<const std::string_view> types, const OpShape& op) {
  CanonicalWriter w(types);
  w.out() += api;
  w.out() += '|';
  w.out() += std::to_string(op.id);
  w.append(tokens(op.req));
  w.out() += op.stream ? " ->stream" : " ->";
  w.append(tokens(op.resp));
  w.append_definitions();
  return std::move(w.out());
}

std::uint64_t shape_hash(std::string_view api, std::span<const std::string_view> types, const OpShape& op) {
  return fnv1a64(canonical_text(api, types, op));
}

}  // namespace zu_wire
