#pragma once
// Joining this computer to the zu-net: the join page opened in the user's
// browser, the join status asked of the gate until a sign-in is approved, and
// the resulting grant kept in join.json and in the identity program's wallet.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace bramble_native {

class Runtime;

// The identity program: bin/zu-iam under the resource folder when that file
// exists, else "zu-iam" looked up on PATH. Resolved on every use.
std::string zu_iam();

// This computer's node id as printed by `zu-iam whoami` (asked every time).
zu::Expected<std::string, std::string> node_key();

// The host name for the join page: letters, digits, "." and "-" of the
// `hostname` program's output, at most 63, else "computer".
std::string hostname();

// A raw host name reduced to what the join page accepts.
std::string clean_hostname(std::string_view raw);

// HOME/.config/bramble/join.json.
std::filesystem::path join_file();

// Replaces the file whole (never a part of it on a failure or a crash),
// readable by the owner only.
zu::Expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes);

// The join page's invite part: "" for none, the code, or an error.
zu::Expected<std::string, std::string> invite_code(std::string_view invite);

// Opens the join page in the user's browser.
zu::Expected<void, std::string> join_start(const std::optional<std::string>& invite);

// The join state object; never fails. A join file found open to others is
// closed to them (0600) when read.
zu_json::Value join_state();

// What to do with one join status answer once the node key is known:
// "waiting", or "joined" after writing join.json and trying the wallet.
zu::Expected<std::string, std::string> join_settle(const std::string& node, const std::string& status_body);

// The whole poll, blocking the calling thread (tests and tools).
zu::Expected<std::string, std::string> join_poll();

// The poll as an asynchronous task: node key on a task thread, the status
// request on the blocking pool, the rest on a task thread again.
void join_poll_async(Runtime& runtime, std::function<void(zu::Expected<std::string, std::string>)> done);

}  // namespace bramble_native
