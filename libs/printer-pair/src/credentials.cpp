/*
 * Spreads one text over numbered credentials and joins it again. Saving cuts the text, names each
 * piece through entry() and writes from number 0 upward, then removes what a longer predecessor
 * left; loading reads upward until a number is missing. Both rely on numbering without gaps. No
 * lock is taken here, so keeping a load and a save apart is left to the caller.
 */
#include "printer_pair/credentials.hpp"

#include "printer_pair/store.hpp"
#include "zu/text.hpp"

namespace printer_pair::credentials {
namespace {

// The longest names a generic credential may carry; the Secret Service has
// no limit of its own, so these keep the names portable.
constexpr std::size_t kMaxTargetChars = 32767;
constexpr std::size_t kMaxUserChars = 513;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é", stored as C3 A9, counts
// as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string manager(const std::string& description) { return "Credential Manager: " + description; }

}  // namespace

zu::Expected<CredentialEntry, std::string> entry(std::size_t i, std::string_view service) {
  CredentialEntry e;
  e.user = user();
  e.service = std::string(service) + "#" + std::to_string(i);
  e.target = e.user + "." + e.service;
  if (char_count(e.user) > kMaxUserChars) {
    return zu::unexpected("credential user name " + zu::debug_quote(e.user) + " is longer than " +
                          std::to_string(kMaxUserChars) + " characters");
  }
  if (char_count(e.target) > kMaxTargetChars) {
    return zu::unexpected("credential target name is longer than " + std::to_string(kMaxTargetChars) + " characters");
  }
  return e;
}

std::vector<std::string> chunks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0, chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Cuts only when a further character begins, so 1200 characters stay one chunk, 1201 become
    // chunks of 1200 and 1, and no empty chunk is made.
    if (chars == kChunkChars) {
      out.emplace_back(text.substr(start, i - start));
      start = i;
      chars = 0;
    }
    ++chars;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

zu::Expected<std::string, std::string> load(CredentialStore& store, std::string_view service) {
  std::string text;
  for (std::size_t i = 0;; ++i) {
    auto e = entry(i, service);
    if (!e) return zu::unexpected(std::move(e.error()));
    auto secret = store.read(*e);
    if (!secret) return zu::unexpected(manager(secret.error()));
    // A missing credential ends the document, while a failed read returns an error, so a partial
    // text is not taken for a whole one.
    if (!secret->has_value()) return text;
    text += **secret;
  }
}

zu::Expected<void, std::string> save(CredentialStore& store, std::string_view text, std::string_view service) {
  const auto parts = chunks(text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto e = entry(i, service);
    if (!e) return zu::unexpected(std::move(e.error()));
    if (auto w = store.write(*e, parts[i]); !w) return zu::unexpected(manager(w.error()));
  }
  // With 3 new chunks over 5 old ones this removes 3 and 4, then stops at 5, where nothing was
  // stored. An empty text starts at 1 and leaves number 0 for the step below.
  for (std::size_t j = parts.empty() ? 1 : parts.size();; ++j) {
    auto e = entry(j, service);
    if (!e) return zu::unexpected(std::move(e.error()));
    auto removed = store.remove(*e);
    if (!removed) return zu::unexpected(manager(removed.error()));
    if (!*removed) break;
  }
  if (parts.empty()) {
    auto e = entry(0, service);
    if (!e) return zu::unexpected(std::move(e.error()));
    (void)store.remove(*e);
  }
  return {};
}

}  // namespace printer_pair::credentials
