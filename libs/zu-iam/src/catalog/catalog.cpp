/*
 * Keeps roles, policies and role attachments as a log of operations in one JSON file, with
 * in-memory maps derived from that log. Opening a catalog replays the log through apply, and
 * commit sends a new operation through the same apply once the file is saved, so both routes build
 * the same state. compact goes the other way and writes a short log from the maps. A caller that
 * means to write opens with open_for_update, which holds the file lock for as long as the catalog
 * or a copy of it lives.
 */
#include "zu_iam/catalog/catalog.hpp"

#include <algorithm>

#include "zu/error.hpp"
#include "zu/file_lock.hpp"
#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/policy/language.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::catalog {
namespace fs = std::filesystem;

// The catalog reads its file by the JSON store's rule; both bounds must agree
// or a log the store would save could be one the catalog refuses to open.
static_assert(kMaxCatalogFileBytes == store::kMaxStoreBytes);

namespace {

std::optional<std::string> actor_text(const std::optional<NodeId>& actor) {
  if (!actor) return std::nullopt;
  return zu::hex_encode(*actor);
}

// Role "dev" gives "dev@" followed by the principal's hex id, the form audit entries use for
// attach and detach.
std::string attachment_target(std::string_view role, const NodeId& principal) {
  return std::string(role) + "@" + zu::hex_encode(principal);
}

bool is_blank(std::string_view name) { return zu::trim_unicode(name).empty(); }

void sort_unique(std::vector<std::string>& items) {
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

// The exclusive lock of one catalog file, held as long as the catalog opened
// for update (and its copies) lives.
std::string AuditEntry::to_json_pretty(const std::vector<AuditEntry>& entries) { return zu_json::to_pretty(entries); }

std::string EffectiveGrant::to_json_pretty(const std::vector<EffectiveGrant>& grants) {
  return zu_json::to_pretty(grants);
}

zu::Expected<Catalog, GrantError> Catalog::open(const fs::path& iam_dir) {
  const fs::path path = iam_dir / kCatalogFileName;
  auto log = store::load_json<CatalogLog>(path);
  if (!log) return zu::unexpected(std::move(log).error());
  // A log of exactly kMaxLogEntries still opens; commit stops at the same number, so it cannot
  // write a log that is refused here.
  if (log->entries.size() > kMaxLogEntries) {
    return zu::unexpected(GrantError::node("catalog op-log at " + path.string() + " has " +
                                           std::to_string(log->entries.size()) + " ops, exceeding the " +
                                           std::to_string(kMaxLogEntries) + " limit"));
  }
  return from_log(path, std::move(*log));
}

// The lock is taken before the file is read, so no other holder of it can change the log between
// this read and a later commit. If the read fails, the lock is released on return.
zu::Expected<Catalog, GrantError> Catalog::open_for_update(const fs::path& iam_dir) {
  const fs::path lock_path = iam_dir / kCatalogLockFileName;
  auto held = store::lock_for_update(lock_path);
  if (!held) return zu::unexpected(GrantError::node("locking " + lock_path.string() + ": " + held.error().message()));
  auto lock = std::make_shared<zu::FileLock>(std::move(*held));
  auto catalog = open(iam_dir);
  if (!catalog) return catalog;
  catalog->lock_ = std::move(lock);
  return catalog;
}

Catalog Catalog::from_log(fs::path path, CatalogLog log) {
  Catalog catalog;
  catalog.path_ = std::move(path);
  catalog.log_ = std::move(log);
  catalog.replay(catalog.log_);
  return catalog;
}

// Checks an operation against the current maps without changing them. Removals and detaches pass
// unchecked, because apply treats an unknown name as nothing to take out. An attach needs its role
// to exist already, so the role must be put first.
zu::Expected<void, GrantError> Catalog::validate(const CatalogOp& op) const {
  if (const auto* put = std::get_if<CatalogOp::PutRole>(&op)) {
    if (is_blank(put->role.name)) return zu::unexpected(GrantError::bad_policy("role name must not be empty"));
  } else if (const auto* put_policy = std::get_if<CatalogOp::PutPolicy>(&op)) {
    if (is_blank(put_policy->name)) return zu::unexpected(GrantError::bad_policy("policy name must not be empty"));
  } else if (const auto* attach = std::get_if<CatalogOp::AttachRole>(&op)) {
    if (role(attach->role) == nullptr) {
      return zu::unexpected(GrantError::bad_policy("no such role '" + attach->role + "' to attach"));
    }
  }
  return {};
}

// Applies the size bound before anything is written, so a log too large to be opened again never
// replaces the one on disk.
zu::Expected<std::string, GrantError> Catalog::file_text(const CatalogLog& log) const {
  std::string text = log.serialize();
  if (text.size() > kMaxCatalogFileBytes) {
    return zu::unexpected(GrantError::node("catalog op-log at " + path_.string() + " would be " +
                                           std::to_string(text.size()) + " bytes, exceeding the " +
                                           std::to_string(kMaxCatalogFileBytes) + "-byte limit"));
  }
  return text;
}

// Makes one change durable, then visible: the operation is checked, appended to the log and saved,
// and only then applied to the maps. Any failure returns with the log, the maps and the version as
// they were.
zu::Expected<void, GrantError> Catalog::commit(CatalogOp op, const std::optional<NodeId>& actor) {
  if (log_.entries.size() >= kMaxLogEntries) {
    return zu::unexpected(GrantError::node("catalog op-log is full (" + std::to_string(kMaxLogEntries) +
                                           " ops); compact before writing more"));
  }
  if (auto valid = validate(op); !valid) return valid;

  // Appended in place and taken back on failure: the same as saving a copy
  // of the log, without copying every entry on each commit.
  append_op(log_, std::move(op), actor);
  auto text = file_text(log_);
  if (!text) {
    log_.entries.pop_back();
    return zu::unexpected(std::move(text).error());
  }
  if (auto saved = store::save_json_bytes(path_, zu::as_bytes(*text)); !saved) {
    log_.entries.pop_back();
    return saved;
  }
  // The operation was moved into the log above, so it is read back from there.
  apply(log_.entries.back().first, actor);
  return {};
}

// Replaces the history with the fewest operations that rebuild the current state: one per role,
// one per policy and one per attachment. Ten operations that leave two roles and three attachments
// become five entries. The new entries have no actor, and the replay restarts the audit trail and
// the version, here at 5.
zu::Expected<void, GrantError> Catalog::compact() {
  CatalogLog next;
  next.entries.reserve(roles_.size() + policies_.size() + attachments_.size());
  for (const auto& [name, role] : roles_) next.entries.emplace_back(CatalogOp::PutRole{role}, std::nullopt);
  for (const auto& [name, policy] : policies_) {
    next.entries.emplace_back(CatalogOp::PutPolicy{name, policy}, std::nullopt);
  }
  // Attachments go after the roles, so that each role exists before the operation that attaches
  // it.
  for (auto& op : attachment_ops()) next.entries.emplace_back(std::move(op), std::nullopt);

  auto text = file_text(next);
  if (!text) return zu::unexpected(std::move(text).error());
  // The file is saved before log_ is replaced, so a failed save leaves the catalog in memory
  // unchanged.
  if (auto saved = store::save_json_bytes(path_, zu::as_bytes(*text)); !saved) return saved;
  log_ = std::move(next);
  replay(log_);
  return {};
}

// Returns null for an unknown name. The pointer leads into the catalog's own map, so use it only
// until the next change to the catalog.
const policy::Role* Catalog::role(std::string_view name) const {
  auto it = roles_.find(std::string(name));
  return it == roles_.end() ? nullptr : &it->second;
}

const policy::Policy* Catalog::policy(std::string_view name) const {
  auto it = policies_.find(std::string(name));
  return it == policies_.end() ? nullptr : &it->second;
}

std::vector<std::string> Catalog::role_names() const {
  std::vector<std::string> names;
  names.reserve(roles_.size());
  for (const auto& [name, role] : roles_) names.push_back(name);
  return names;
}

std::vector<std::string> Catalog::policy_names() const {
  std::vector<std::string> names;
  names.reserve(policies_.size());
  for (const auto& [name, policy] : policies_) names.push_back(name);
  return names;
}

// Returns the hex ids of principals that hold at least one role; apply erases a principal's entry
// along with its last role.
std::vector<std::string> Catalog::principals() const {
  std::vector<std::string> keys;
  keys.reserve(attachments_.size());
  for (const auto& [principal, roles] : attachments_) keys.push_back(principal);
  return keys;
}

std::vector<std::string> Catalog::roles_of(const NodeId& principal) const {
  auto it = attachments_.find(zu::hex_encode(principal));
  if (it == attachments_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Returns entries strictly newer than the given version: with versions 1 to 5 kept, audit_since(3)
// gives 4 and 5. The trail is capped, so after many operations the oldest entries may be gone and
// the result can start later than version + 1.
std::vector<AuditEntry> Catalog::audit_since(std::uint64_t version) const {
  std::vector<AuditEntry> out;
  for (const auto& entry : audit_) {
    if (entry.version > version) out.push_back(entry);
  }
  return out;
}

// Merges the Allow statements of all the principal's roles into one grant per scope. If "dev"
// allows db:read and "ops" allows db:read and db:write on the same scope, the result is one grant
// with both abilities and both role names. Deny statements add nothing to the list, and a
// principal without roles gets an empty one.
zu::Expected<std::vector<EffectiveGrant>, GrantError> Catalog::effective_grants(const NodeId& principal) const {
  std::map<std::string, EffectiveGrant> by_scope;
  for (const std::string& role_name : roles_of(principal)) {
    const policy::Role* found = role(role_name);
    // Removing a role also detaches it, and validate refuses to attach an unknown one. Replay does
    // not validate, though, so a log read from disk can still attach a role it never put.
    if (found == nullptr) {
      return zu::unexpected(GrantError::bad_policy("attached role '" + role_name + "' is missing from the catalog"));
    }
    for (const auto& statement : found->policy.statements) {
      if (statement.effect == policy::Effect::Deny) continue;
      if (statement.actions.empty()) {
        return zu::unexpected(
            GrantError::bad_policy("role '" + role_name + "' has an Allow statement with no actions"));
      }
      // The compact writers cannot fail, so keying a scope cannot either.
      auto [it, inserted] = by_scope.try_emplace(policy::scope_key(statement));
      EffectiveGrant& grant = it->second;
      // Statements that share a scope key share their resource and conditions, so the first one
      // met supplies them for all.
      if (inserted) {
        grant.resource = statement.resource;
        grant.conditions = statement.conditions;
      }
      grant.abilities.insert(grant.abilities.end(), statement.actions.begin(), statement.actions.end());
      // Made unique below, with the abilities: a search here would pass over
      // every role already met in this scope.
      grant.from_roles.push_back(role_name);
    }
  }
  std::vector<EffectiveGrant> out;
  out.reserve(by_scope.size());
  for (auto& [key, grant] : by_scope) {
    sort_unique(grant.abilities);
    sort_unique(grant.from_roles);
    out.push_back(std::move(grant));
  }
  return out;
}

// Changes the maps, the audit trail and the version, but not log_ or the file. A later commit
// saves the log without this change, while compact, which writes from the maps, includes it.
zu::Expected<std::uint64_t, GrantError> Catalog::put_role_unlogged(policy::Role role) {
  if (is_blank(role.name)) return zu::unexpected(GrantError::bad_policy("role name must not be empty"));
  apply(CatalogOp::PutRole{std::move(role)}, std::nullopt);
  return version_;
}

// An unknown name removes nothing, yet still raises the version and leaves an audit entry.
std::uint64_t Catalog::remove_role_unlogged(std::string_view name) {
  apply(CatalogOp::RemoveRole{std::string(name)}, std::nullopt);
  return version_;
}

std::uint64_t Catalog::remove_policy_unlogged(std::string_view name) {
  apply(CatalogOp::RemovePolicy{std::string(name)}, std::nullopt);
  return version_;
}

// Validated as in commit, since apply itself would attach a role that does not exist.
zu::Expected<std::uint64_t, GrantError> Catalog::attach_role_unlogged(const NodeId& principal, std::string_view role) {
  CatalogOp op = CatalogOp::AttachRole{principal, std::string(role)};
  if (auto valid = validate(op); !valid) return zu::unexpected(std::move(valid).error());
  apply(op, std::nullopt);
  return version_;
}

std::uint64_t Catalog::detach_role_unlogged(const NodeId& principal, std::string_view role) {
  apply(CatalogOp::DetachRole{principal, std::string(role)}, std::nullopt);
  return version_;
}

// Rebuilds all derived state from nothing. The maps must be cleared together, because apply relies
// on attachments_ and holders_ agreeing.
void Catalog::replay(const CatalogLog& log) {
  roles_.clear();
  policies_.clear();
  attachments_.clear();
  holders_.clear();
  audit_.clear();
  version_ = 0;
  for (const auto& [op, actor_hex] : log.entries) {
    std::optional<NodeId> actor;
    if (actor_hex) {
      // An actor that does not parse is dropped from the audit entry instead of stopping the load.
      if (auto id = grant::parse_principal(*actor_hex)) actor = *id;
    }
    apply(op, actor);
  }
}

// Performs one operation on the maps and records it; it has no way to refuse, so callers check
// first. attachments_ maps a principal's hex id to its roles and holders_ maps a role to those
// ids. Each attachment stands in both or in neither, which lets a role removal visit only its
// holders.
void Catalog::apply(const CatalogOp& op, const std::optional<NodeId>& actor) {
  std::string action;
  std::string target;
  if (const auto* put = std::get_if<CatalogOp::PutRole>(&op)) {
    action = "put_role";
    target = put->role.name;
    roles_.insert_or_assign(put->role.name, put->role);
  } else if (const auto* remove = std::get_if<CatalogOp::RemoveRole>(&op)) {
    action = "remove_role";
    target = remove->name;
    roles_.erase(remove->name);
    if (auto held = holders_.find(remove->name); held != holders_.end()) {
      for (const auto& key : held->second) {
        // No check for end() here: a key listed in holders_ has an entry in attachments_ as long
        // as the two maps agree.
        auto it = attachments_.find(key);
        it->second.erase(remove->name);
        if (it->second.empty()) attachments_.erase(it);
      }
      holders_.erase(held);
    }
  } else if (const auto* put_policy = std::get_if<CatalogOp::PutPolicy>(&op)) {
    action = "put_policy";
    target = put_policy->name;
    policies_.insert_or_assign(put_policy->name, put_policy->policy);
  } else if (const auto* remove_policy = std::get_if<CatalogOp::RemovePolicy>(&op)) {
    action = "remove_policy";
    target = remove_policy->name;
    policies_.erase(remove_policy->name);
  } else if (const auto* attach = std::get_if<CatalogOp::AttachRole>(&op)) {
    action = "attach_role";
    target = attachment_target(attach->role, attach->principal);
    const std::string key = zu::hex_encode(attach->principal);
    // Both sides are sets, so attaching the same role twice leaves one attachment.
    attachments_[key].insert(attach->role);
    holders_[attach->role].insert(key);
  } else {
    const auto& detach = std::get<CatalogOp::DetachRole>(op);
    action = "detach_role";
    target = attachment_target(detach.role, detach.principal);
    const std::string key = zu::hex_encode(detach.principal);
    auto it = attachments_.find(key);
    // The erase count shows whether the role was really held. Only then is holders_ sure to have
    // the entry used below without a check.
    if (it != attachments_.end() && it->second.erase(detach.role) > 0) {
      if (it->second.empty()) attachments_.erase(it);
      auto held = holders_.find(detach.role);
      held->second.erase(key);
      if (held->second.empty()) holders_.erase(held);
    }
  }

  // Counts each operation, even one that changed nothing, so replaying a log of three entries ends
  // at version 3. It is raised before the entry is made, so the first audit entry has version 1.
  ++version_;
  audit_.push_back(AuditEntry{version_, std::move(action), std::move(target), actor_text(actor)});
  while (audit_.size() > kMaxAuditEntries) audit_.pop_front();
}

void Catalog::append_op(CatalogLog& log, CatalogOp op, const std::optional<NodeId>& actor) {
  log.entries.emplace_back(std::move(op), actor_text(actor));
}

// Gives one attach operation per pair of principal and role: two principals with two roles each
// make four. The map's hex keys are parsed back to ids, and a key that does not parse is skipped.
std::vector<CatalogOp> Catalog::attachment_ops() const {
  std::vector<CatalogOp> ops;
  for (const auto& [key, names] : attachments_) {
    auto principal = grant::parse_principal(key);
    if (!principal) continue;
    for (const auto& name : names) ops.emplace_back(CatalogOp::AttachRole{*principal, name});
  }
  return ops;
}

}  // namespace zu_iam::catalog
