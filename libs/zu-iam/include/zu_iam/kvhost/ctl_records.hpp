#pragma once
// The KV host's own records: the control requests on "zu-iam/kvhost/ctl",
// their replies, and the list of hosted namespaces kept in
// "kvhost-namespaces.json".
//
//   CtlReq     {"op":"host","ns":n[,"caps":t]}  {"op":"status"}  {"op":"describe"}
//   replies    {"node":id,"ns":n,"ok":true,"started":b}
//              {"max":256,"namespaces":[...],"node":id,"ok":true}
//              {"abilities":{...},"ops":[...],"service":...,"summary":...,"topic":...}
//              {"error":text}
//   Persisted  {"namespaces": [...]}   pretty

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_json/form.hpp"
#include "zu_json/value.hpp"

namespace zu_iam::kvhost {

inline constexpr std::string_view kControlTopic = "zu-iam/kvhost/ctl";
inline constexpr std::string_view kControlService = "zu-iam-kvhost";
inline constexpr std::uint64_t kMaxHostedNamespaces = 256;
inline constexpr std::string_view kDescribeSummary =
    "the self-provisioning vault KV host: ask `host {ns}` and this node serves zu-kv/<ns>/1 (persisted across "
    "restarts). Local callers are trusted; remote callers need kv:host.";

namespace ctl_req {
struct Host {
  std::string ns;
  std::string caps;  // a grant token; empty when none was sent
  friend bool operator==(const Host&, const Host&) = default;
};
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
struct Describe {
  friend bool operator==(const Describe&, const Describe&) = default;
};
}  // namespace ctl_req

struct CtlReq : std::variant<ctl_req::Host, ctl_req::Status, ctl_req::Describe> {
  using Host = ctl_req::Host;
  using Status = ctl_req::Status;
  using Describe = ctl_req::Describe;
  using variant::variant;

  static zu::Expected<CtlReq, zu_json::ReadError> from_json(zu::ByteView payload);
};
constexpr auto json_form(zu_json::Tag<CtlReq>) {
  using namespace ctl_req;
  return zu_json::internal_enum<CtlReq>(
      "CtlReq", "op",
      zu_json::struct_variant<Host>("host", zu_json::field("ns", &Host::ns),
                                    zu_json::field("caps", &Host::caps).with_default())
          .with_type_name("Host"),
      zu_json::struct_variant<Status>("status").with_type_name("Status"),
      zu_json::struct_variant<Describe>("describe").with_type_name("Describe"));
}

// The hosted namespaces, saved so they are served again after a restart.
struct Persisted {
  std::vector<std::string> namespaces;

  std::string to_json_pretty() const;
  static zu::Expected<Persisted, zu_json::ReadError> from_json(zu::ByteView bytes);

  friend bool operator==(const Persisted&, const Persisted&) = default;
};
constexpr auto json_form(zu_json::Tag<Persisted>) {
  return zu_json::record<Persisted>("Persisted", zu_json::field("namespaces", &Persisted::namespaces));
}

zu_json::Value host_reply(std::string_view node, std::string_view ns, bool started);
zu_json::Value status_reply(const std::vector<std::string>& namespaces, std::string_view node);
zu_json::Value describe_reply();
zu_json::Value error_reply(std::string_view text);

// The KV client's reading of a control reply: accepted only when "ok" is
// the boolean true; otherwise the reason is the "error" string, or
// "(no reason)".
struct ControlAnswer {
  bool accepted = false;
  std::string reason;

  static ControlAnswer from_value(const zu_json::Value& reply);
};

}  // namespace zu_iam::kvhost
