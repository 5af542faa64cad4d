#pragma once
// The pairing store's document in the credential store: cut into chunks of
// 1200 characters (never splitting a character), chunk i the secret of the
// credential "{user}.zu-key:printer-pair#{i}". The document is the chunks
// joined in number order up to the first missing number. A shorter document
// deletes the chunks it no longer needs.
//
// Beside it, under kCopyService the same way, the copy of the last document
// the pairing store began to write, after a first line with the count of
// that write (see store.cpp): a writer killed part-way leaves chunks of two
// documents, and the next one finishes its write from the copy.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "printer_pair/credential_store.hpp"
#include "zu/expected.hpp"

namespace printer_pair::credentials {

inline constexpr std::string_view kService = "zu-key:printer-pair";
inline constexpr std::string_view kCopyService = "zu-key:printer-pair-copy";
inline constexpr std::size_t kChunkChars = 1200;

// The credential of chunk i, or why no credential can be named so.
zu::Expected<CredentialEntry, std::string> entry(std::size_t i, std::string_view service = kService);

// The text in chunks of at most kChunkChars characters; none for "".
std::vector<std::string> chunks(std::string_view text);

// The stored document; "" when chunk 0 is missing.
zu::Expected<std::string, std::string> load(CredentialStore& store, std::string_view service = kService);

// Replaces the stored document. Chunks written before a failure stay.
zu::Expected<void, std::string> save(CredentialStore& store, std::string_view text,
                                     std::string_view service = kService);

}  // namespace printer_pair::credentials
