#pragma once
// The pairing store: the paired printers and the machine inventory, kept as
// one JSON document in the credential store (or, when PRINTER_PAIR_TEST_STORE
// is set, in the plain file it names). Every read fetches the whole document
// and every write replaces it whole.
//
// The document, compact, keys in byte order at every level:
//
//   {"machines":[<Machine>...],
//    "printers":[{"code":..,"ip":..,"model":..,"name":..,"pin":..,"serial":..}...]}
//
// An older form, a bare array of pairing objects, is still read.
//
// Changes are read-modify-writes, one at a time among all the programs of
// the user (a lock file beside the test file, or zu-net/printer-pair.lock in
// the user's settings folder), so two overlapping changes never lose one
// another's update. Reads wait for no lock and no write (a slow keyring
// holds up only its own caller): while a write of this process runs they
// give the document it replaces, and a read that a write overlapped reads
// again, so it never sees half of each. A change never overwrites what it
// could not read: the other half of the document is written back as it was
// stored, and a change of a half that holds an unreadable entry (or of a
// document that is not JSON) is refused. A keyring write cut short by a
// kill or a power loss is finished by the next change or locked read, from
// the copy each write keeps first (see credentials.hpp).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "printer_pair_api/records.hpp"
#include "zu/expected.hpp"

namespace printer_pair {

using printer_pair_api::Machine;
using printer_pair_api::PairError;

// One paired printer.
struct Pairing {
  std::string serial;  // 1 to 32 ASCII letters and digits; the key
  std::string ip;      // an IP address literal
  std::string model;   // model code from its SSDP answer; empty when it did not answer
  std::string name;    // its own name from that answer; empty when it did not answer
  std::string pin;     // SHA-256 of its certificate, 64 lower-case hex digits
  std::string code;    // the LAN access code
  friend bool operator==(const Pairing&, const Pairing&) = default;
};

class CredentialStore;

// The credential store behind the pairing store: the platform's, unless
// another was put in place (tests: one in memory, a slow one); nullptr
// puts the platform's back. The store must outlive its use.
void use_credential_store(CredentialStore* store);

// The account name of the credentials: USER, else USERNAME, else "user".
std::string user();

// Readers of a stored text; they never fail (what does not read is left out).
std::vector<Pairing> from_json(std::string_view text);
std::vector<Machine> machines_from_json(std::string_view text);

std::string store_json(const std::vector<Pairing>& pairings, const std::vector<Machine>& machines);
std::string to_json(const std::vector<Pairing>& pairings);

// The stored text ("" when nothing is stored; a test file that is missing,
// unreadable or not UTF-8 also reads as ""), or the store's message. A test
// file found open to others is closed to them (0600) when read.
zu::Expected<std::string, std::string> load_raw();
// Replaces the stored text. The test file is always owner-only (0600).
zu::Expected<void, std::string> save_raw(std::string_view text);

zu::Expected<std::vector<Pairing>, std::string> load();
zu::Expected<std::vector<Machine>, std::string> load_machines();
// Replace one half; the other is written back as stored.
zu::Expected<void, std::string> save(const std::vector<Pairing>& pairings);
zu::Expected<void, std::string> save_machines(const std::vector<Machine>& machines);

// One read-modify-write of one half under the store lock. `change` edits the
// stored list; when it fails nothing is written and its error is returned.
// Store failures and refusals come back as Failed errors.
zu::Expected<void, PairError> change_pairings(
    const std::function<zu::Expected<void, PairError>(std::vector<Pairing>&)>& change);
zu::Expected<void, PairError> change_machines(
    const std::function<zu::Expected<void, PairError>(std::vector<Machine>&)>& change);

}  // namespace printer_pair
