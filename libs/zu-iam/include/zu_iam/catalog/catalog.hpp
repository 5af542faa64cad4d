#pragma once
// The role catalog: named roles, named policies and which principals hold
// which roles, kept durably as an operation log in "catalog.json" under the
// iam directory (format in catalog_file.hpp).
//
// The log is the only thing stored. Opening replays it from the start; a
// commit validates one operation, writes the whole log with it appended and
// only then applies it, so a failed write leaves file and memory as they
// were. The version and the audit trail are rebuilt on every open: an
// entry's version is its position in the log, counting from 1.
//
// Bounds: the file is at most 64 MiB and the log at most 100000 entries (a
// full log must be compacted before it takes more); the audit trail keeps
// the 10000 most recent entries.
//
// Every error is a GrantError: file, size and entry-count problems are Node,
// the validation texts and those of effective grants BadPolicy.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zu/expected.hpp"
#include "zu_iam/catalog/catalog_file.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/policy/documents.hpp"
#include "zu_json/form.hpp"

namespace zu {
class FileLock;
}  // namespace zu

namespace zu_iam::catalog {

using grant::GrantError;

inline constexpr std::string_view kCatalogFileName = "catalog.json";
inline constexpr std::string_view kCatalogLockFileName = "catalog.json.lock";
inline constexpr std::uint64_t kMaxCatalogFileBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxLogEntries = 100'000;
inline constexpr std::size_t kMaxAuditEntries = 10'000;

// One change as the audit trail shows it. `action` is put_role,
// remove_role, put_policy, remove_policy, attach_role or detach_role;
// `target` the name, or "role@principal" for attachments.
struct AuditEntry {
  std::uint64_t version = 0;  // the catalog version the change produced
  std::string action;
  std::string target;
  std::optional<std::string> actor;  // 64 lower-case hex digits

  // A pretty JSON list, "[]" when empty; the actor is left out when absent.
  static std::string to_json_pretty(const std::vector<AuditEntry>& entries);

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};
constexpr auto json_form(zu_json::Tag<AuditEntry>) {
  using A = AuditEntry;
  return zu_json::record<A>("AuditEntry", zu_json::field("version", &A::version), zu_json::field("action", &A::action),
                            zu_json::field("target", &A::target),
                            zu_json::field("actor", &A::actor).with_default().omit_if_absent());
}

// The Allow statements of a principal's roles that share one resource and
// one set of conditions. Actions are listed as written (wildcards are not
// expanded); both lists are sorted by bytes, each name once.
struct EffectiveGrant {
  std::vector<std::string> abilities;
  policy::ResourceMatch resource;
  policy::Conditions conditions;
  std::vector<std::string> from_roles;

  // A pretty JSON list, "[]" when empty.
  static std::string to_json_pretty(const std::vector<EffectiveGrant>& grants);

  friend bool operator==(const EffectiveGrant&, const EffectiveGrant&) = default;
};
constexpr auto json_form(zu_json::Tag<EffectiveGrant>) {
  using E = EffectiveGrant;
  return zu_json::record<E>("EffectiveGrant", zu_json::field("abilities", &E::abilities),
                            zu_json::field("resource", &E::resource), zu_json::field("conditions", &E::conditions),
                            zu_json::field("from_roles", &E::from_roles));
}

class Catalog {
 public:
  using RoleMap = std::map<std::string, policy::Role>;  // by the bytes of the name
  using PolicyMap = std::map<std::string, policy::Policy>;
  // Principal (64 lower-case hex digits) to its roles, never empty. A set:
  // a principal may hold every role, and each attach must not cost them all.
  using AttachmentMap = std::map<std::string, std::set<std::string>>;

  // Reads "catalog.json" in `iam_dir` (missing: an empty catalog) and
  // replays it. Takes no lock: for reading, or for a process that is alone.
  static zu::Expected<Catalog, GrantError> open(const std::filesystem::path& iam_dir);

  // open() holding an exclusive lock on "catalog.json.lock" beside the
  // file until this catalog is destroyed, so that two processes that commit
  // at once cannot each overwrite the other's change. Waits at most 10 s
  // for another process that holds the lock (saying so on standard error).
  static zu::Expected<Catalog, GrantError> open_for_update(const std::filesystem::path& iam_dir);

  // A catalog over `log` (replayed) that would be saved at `path`; reads
  // and writes no file.
  static Catalog from_log(std::filesystem::path path, CatalogLog log);

  // Validates `op`, saves the log with it appended (and `actor` as its
  // committer), then applies it. After any failure nothing has changed.
  zu::Expected<void, GrantError> commit(CatalogOp op, const std::optional<NodeId>& actor);

  // Rewrites the log as one PutRole per role, one PutPolicy per policy and
  // one AttachRole per attachment, all without actor, and replays it: the
  // version becomes the new entry count and the old audit trail is gone.
  zu::Expected<void, GrantError> compact();

  // The role of exactly this name; null when there is none. Valid until the
  // catalog next changes.
  const policy::Role* role(std::string_view name) const;
  const policy::Policy* policy(std::string_view name) const;
  const RoleMap& roles() const { return roles_; }
  std::vector<std::string> role_names() const;
  std::vector<std::string> policy_names() const;
  // Principals with at least one role, as 64 lower-case hex digits, in order.
  std::vector<std::string> principals() const;
  std::vector<std::string> roles_of(const NodeId& principal) const;
  // Audit entries with a version above `version`, oldest first.
  std::vector<AuditEntry> audit_since(std::uint64_t version) const;
  zu::Expected<std::vector<EffectiveGrant>, GrantError> effective_grants(const NodeId& principal) const;

  std::uint64_t version() const { return version_; }
  const CatalogLog& log() const { return log_; }
  const std::filesystem::path& path() const { return path_; }

  // Changes of the in-memory state alone, applied exactly as a replayed
  // operation (audit entry without actor included); nothing is logged or
  // saved. Each returns the new version.
  zu::Expected<std::uint64_t, GrantError> put_role_unlogged(policy::Role role);
  std::uint64_t remove_role_unlogged(std::string_view name);
  std::uint64_t remove_policy_unlogged(std::string_view name);
  zu::Expected<std::uint64_t, GrantError> attach_role_unlogged(const NodeId& principal, std::string_view role);
  std::uint64_t detach_role_unlogged(const NodeId& principal, std::string_view role);

  // The steps the operations above are made of. replay() rebuilds the state
  // from `log` (not the log itself); it never fails: an actor text that is
  // not a node id counts as no actor, and nothing else is checked.
  void replay(const CatalogLog& log);
  // One operation on the state, without validation: the version rises by
  // one and an audit entry is added even when nothing else changed.
  void apply(const CatalogOp& op, const std::optional<NodeId>& actor);
  static void append_op(CatalogLog& log, CatalogOp op, const std::optional<NodeId>& actor);
  std::vector<CatalogOp> attachment_ops() const;

 private:
  Catalog() = default;

  // The checks commit() makes of an operation against the current state.
  zu::Expected<void, GrantError> validate(const CatalogOp& op) const;
  // The log as file text; refused when it would exceed the file bound, which
  // would leave a catalog that no later run could open.
  zu::Expected<std::string, GrantError> file_text(const CatalogLog& log) const;

  std::filesystem::path path_;
  CatalogLog log_;
  RoleMap roles_;
  PolicyMap policies_;
  AttachmentMap attachments_;
  // The same attachments by role: a removed role visits only its holders.
  std::map<std::string, std::set<std::string>> holders_;
  std::deque<AuditEntry> audit_;
  std::uint64_t version_ = 0;
  std::shared_ptr<zu::FileLock> lock_;  // held by catalogs opened for update
};

}  // namespace zu_iam::catalog
