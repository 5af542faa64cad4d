// The static browser build end to end: the real program exports the test
// site (tests/web/site), a loopback web host serves it with a websocket door
// that relays to a test cell, and headless Chromium opens it with grant
// links. Covers the shell's host commands in the browser, the grant's
// storage and renewal, deadlines on the page's own requests, and the service
// worker's cache.

#include <mutex>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "web_support.hpp"
#include "zu/clock.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace zu_net_web_test {
namespace {

namespace fs = std::filesystem;
using zu_net_test::WebAnswer;
using zu_wire::codec::enc;
using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;

constexpr std::uint64_t kBuildSchema = 0x9f3a5c7e11d20b44ull;

// The cell's records, as the site's wire/notes.test.json describes them.
struct ListReq {
  std::string prefix;
  std::uint32_t limit = 0;
  static constexpr auto wire_fields() { return std::tuple{&ListReq::prefix, &ListReq::limit}; }
};
struct Note {
  std::uint64_t id = 0;
  std::string title;
  std::vector<std::string> tags;
  static constexpr auto wire_fields() { return std::tuple{&Note::id, &Note::title, &Note::tags}; }
};
struct Meta {
  std::uint32_t count = 0;
  static constexpr auto wire_fields() { return std::tuple{&Meta::count}; }
};
struct ListResp {
  std::vector<Note> items;
  Meta meta;
  static constexpr auto wire_fields() { return std::tuple{&ListResp::items, &ListResp::meta}; }
};

// The notes whose title starts with the prefix, at most `limit` of them;
// "zzz" is the cell's own failure, "trail" answers one byte too many.
Act list_notes(const CallSeen& call) {
  using zu_wire::codec::Refusal;
  auto req = zu_wire::codec::dec<ListReq>(call.payload);
  if (call.op != 1 || !req) return Act::refuse(Refusal{Refusal::Decode{"not a List request"}});
  using Answer = zu::Expected<ListResp, std::string>;
  if (req->prefix == "zzz") return Act::reply(enc(Answer(zu::unexpected(std::string("no such prefix")))));
  const std::vector<Note> all = {
      {1, "alpha", {"x"}}, {2, "apple", {}}, {3, "beta", {"y", "z"}}, {4, "trail", {}}, {~std::uint64_t{0}, "huge", {}}};
  ListResp resp;
  for (const auto& note : all) {
    if (note.title.starts_with(req->prefix)) ++resp.meta.count;
    if (note.title.starts_with(req->prefix) && resp.items.size() < req->limit) resp.items.push_back(note);
  }
  zu::Bytes bytes = enc(Answer(resp));
  if (req->prefix == "trail") bytes.push_back(0);
  return Act::reply(bytes);
}

// An address's path as many page hosts read it: escapes decoded first (an
// escaped slash among them), then dot segments resolved.
std::string as_hosts_read(const std::string& path) {
  std::vector<std::string> kept;
  std::stringstream parts(zu_net_test::percent_decode(path));
  for (std::string part; std::getline(parts, part, '/');) {
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
  }
  std::string out;
  for (const auto& part : kept) out += "/" + part;
  return out.empty() || path.ends_with("/") ? out + "/" : out;
}

class ZuNetWebBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "cwd");
    const fs::path site = zu_net_test::source_dir() / "tests/web/site";
    auto exported = zu_testing::run_program(
        {zu_net_test::zu_net_binary().string(), "--export-web", out.string()},
        {{"BRAMBLE_FACES", (site / "faces.toml").string()}, {"HOME", (dir / "home").string()}},
        std::chrono::seconds(60), dir / "cwd");
    ASSERT_EQ(exported.status, 0) << exported.err;
    // 9 shell files, 1 descriptor, 3 + 1 face files and faces.json
    ASSERT_EQ(exported.out, out.string() + ": 15 files, 2 faces\n");

    zu_wire_testing::CellConfig cell_config;
    cell_config.api = "notes.test";
    cell_config.major = 2;
    cell_config.schema = kBuildSchema;
    cell_config.required_ability = "notes.test:List";
    cell_config.on_call = list_notes;
    cell = std::make_unique<zu_wire_testing::TestCell>(std::move(cell_config));

    zu_net_test::WebPeerConfig config;
    config.root = out;
    config.relay_port = cell->port();
    config.handler = [this](const std::string& method, const std::string& target) { return answer(method, target); };
    host = std::make_unique<zu_net_test::WebPeer>(std::move(config));
    ASSERT_TRUE(browser.ok()) << browser.error();
  }

  // The host's own answers before the exported files: the shell page with
  // the timer spy (and `head_script`) in front of its scripts, the test
  // modules, the grant endpoint, a replaced service worker, and the service
  // worker tests' paths.
  std::optional<WebAnswer> answer(const std::string&, const std::string& target) {
    const std::string path = as_hosts_read(target.substr(0, target.find('?')));
    std::lock_guard lock(mutex);
    if (drop.count(path) != 0) return WebAnswer{0, "", "", {}, true};
    if (hang.count(path) != 0) return WebAnswer{0, "", "", {}, false, true};
    if (path == "/index.html" || path == "/") {
      std::string page = zu_net_test::read_text(out / "index.html");
      std::string scripts = "\n<script src=\"/test/timer_spy.js\"></script>";
      if (!head_script.empty()) scripts += "\n<script>" + head_script + "</script>";
      page.insert(page.find("<head>") + 6, scripts);
      return WebAnswer{200, page, "text/html", {}, false};
    }
    if (path == "/grant") return grant_answer ? *grant_answer : WebAnswer{404, "not signed in", "text/plain", {}, false};
    if (path == "/sw.js" && sw_version > 1) {
      return WebAnswer{200, zu_net_test::read_text(out / "sw.js") + "\n// " + std::to_string(sw_version) + "\n",
                       "text/javascript", {}, false};
    }
    if (path == "/faces/notes/app.js" && !notes_prefix.empty()) {
      std::string text = zu_net_test::read_text(out / "faces/notes/app.js");
      const std::string line = "const prefix = 'a';";
      text.replace(text.find(line), line.size(), "const prefix = '" + notes_prefix + "';");
      return WebAnswer{200, text, "text/javascript", {}, false};
    }
    if (path == "/faces/notes/index.html" && hop) {
      // Once: a notes face that follows a link to a page of this host.
      hop = false;
      return WebAnswer{200, "<!doctype html><a id=\"go\" href=\"/test/hostile.html?face=notes\">on</a>"
                            "<script src=\"hop.js\"></script>",
                       "text/html", {}, false};
    }
    if (path == "/faces/notes/hop.js") return WebAnswer{200, "document.getElementById('go').click();", "text/javascript", {}, false};
    if (path == "/faces/plain/counter.txt") return WebAnswer{200, "n=" + std::to_string(++counter), "text/plain", {}, false};
    if (path == "/faces/plain/flaky.txt") {
      return ++flaky == 1 ? WebAnswer{200, "good", "text/plain", {}, false}
                          : WebAnswer{500, "bad", "text/plain", {}, false};
    }
    return test_file(target);
  }

  void set_grant(const PageGrant& grant, std::int64_t not_after) {
    std::lock_guard lock(mutex);
    grant_answer = WebAnswer{200,
                             R"({"fragment":")" + grant.fragment() + R"(","not_after":)" + std::to_string(not_after) + "}",
                             "application/json", {}, false};
  }

  void open(const std::string& page) {
    auto opened = browser.open(host->base_url() + page);
    ASSERT_TRUE(opened.has_value()) << opened.error() << "\n" << browser.console_text();
  }

  Value call(const std::string& module, const std::string& fn, const Value& arg = Value::object()) {
    auto result = browser.call("/test/" + module, fn, arg);
    EXPECT_TRUE(result.has_value()) << fn << ": " << (result ? "" : result.error()) << "\n" << browser.console_text();
    return result ? std::move(*result) : Value();
  }

  Value face(const std::string& title, bool output) {
    Value arg = Value::object();
    arg["title"] = title;
    arg["output"] = output;
    return call("build_probe.js", "face", arg);
  }

  // The node ids of every hello the cell saw, in order.
  std::vector<std::string> hello_keys() const {
    std::vector<std::string> keys;
    for (const auto& h : cell->hellos()) keys.push_back(h.proof ? plain_hex(h.proof->key) : "(no proof)");
    return keys;
  }

  // The first request line that starts with `start`, waiting for it up to `limit`.
  std::optional<std::string> await_request(const std::string& start, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& line : host->requests()) {
        if (line.starts_with(start)) return line;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::size_t requests_for(const std::string& line) const {
    const auto all = host->requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  zu_testing::TempDir dir;
  const fs::path out = dir / "out";
  std::unique_ptr<zu_wire_testing::TestCell> cell;
  zu_net_test::Headless browser;

  std::mutex mutex;
  std::optional<WebAnswer> grant_answer;
  std::set<std::string> drop;
  std::set<std::string> hang;
  std::string head_script;
  std::string notes_prefix;  // the notes face's prefix in place of "a"
  bool hop = false;           // the notes face's next page follows a link away
  int sw_version = 1;
  int counter = 0;
  int flaky = 0;
  // Last, so it goes first: its thread calls answer(), which reads the state
  // above until the peer is stopped.
  std::unique_ptr<zu_net_test::WebPeer> host;
};

const char* const kNotesA = R"([{"id":1,"tags":["x"],"title":"alpha"},{"id":2,"tags":[],"title":"apple"}])";

TEST_F(ZuNetWebBuild, TheExportedShellCallsACellThroughTheDoor) {
  const PageGrant grant = make_grant("notes.test:*");
  open("/index.html#" + grant.fragment());
  const Value notes = face("Notes", true);
  EXPECT_EQ(notes.member("state"), "ready") << notes;
  EXPECT_EQ(notes.member("err"), "") << notes;
  EXPECT_EQ(json(text_of(notes.member("out"))), json(kNotesA)) << notes;
  // Faces run apart from the shell, as in the window.
  EXPECT_EQ(notes.member("sandbox"), "allow-scripts allow-forms allow-popups");
  const Value plain = face("Plain", false);
  EXPECT_EQ(plain.member("out"), "A face that calls nothing.");
  EXPECT_EQ(plain.member("reach"), "SecurityError");
  EXPECT_EQ(call("build_probe.js", "bridgeState"),
            json(R"({"present":true,"noGrant":false,"keys":["core","event","noGrant"],"tabs":["notes","plain"]})"));

  // The cell saw the bare hello with a proof it checked, then one request.
  const auto hellos = cell->hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].ext.ext_version, 1u);
  EXPECT_EQ(hellos[0].hello.api, "notes.test");
  EXPECT_EQ(hellos[0].hello.version, 2u);
  EXPECT_EQ(hellos[0].hello.schema, kBuildSchema);
  EXPECT_FALSE(hellos[0].hello.spawn);
  EXPECT_EQ(hellos[0].proof_problem, "");
  ASSERT_TRUE(hellos[0].proof.has_value());
  EXPECT_EQ(hellos[0].proof->key, grant.identity.public_key());
  EXPECT_EQ(hellos[0].chain, grant.chain);
  const auto calls = cell->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, zu_wire::K_REQ);
  EXPECT_EQ(calls[0].op, 1u);
  EXPECT_EQ(calls[0].payload, enc(ListReq{"a", 5}));
  EXPECT_NE(calls[0].session, 0u);
}

TEST_F(ZuNetWebBuild, HostCommandsInTheBrowser) {
  const PageGrant grant = make_grant("notes.test:*");
  open("/index.html#" + grant.fragment());
  ASSERT_NE(face("Notes", true).member("out"), "");

  struct Row {
    std::string cmd;
    std::string args;
    std::string expected;  // {"ok": ...} or {"error": "message"}
  };
  const std::string whole_a1 = R"({"ok":{"items":[{"id":1,"tags":["x"],"title":"alpha"}],"meta":{"count":2}}})";
  const std::vector<Row> rows = {
      {"faces", "{}", R"({"ok":[{"cells":true,"name":"notes","title":"Notes","url":null},)"
                      R"({"cells":false,"name":"plain","title":"Plain","url":null}]})"},
      {"face_file", R"({"face":"notes","path":"notes.css"})", R"({"ok":"h1 { font: 16px system-ui, sans-serif; }\n"})"},
      {"face_file", R"({"face":"notes","path":"../../faces.json"})", R"({"error":"path may not leave the face folder"})"},
      {"face_file", R"({"face":"notes","path":"missing.txt"})", R"({"error":"notes/missing.txt: 404"})"},
      {"face_cmd", R"({"face":"notes","cmd":"nope","args":{}})", R"({"error":"notes has no command nope in faces.toml"})"},
      {"face_cmd", R"({"face":"nobody","cmd":"list","args":{}})", R"({"error":"nobody has no command list in faces.toml"})"},
      {"face_cmd", R"({"face":"notes","cmd":"count","args":{"prefix":"b"}})", R"({"ok":1})"},
      {"face_cmd", R"({"face":"notes","cmd":"deep","args":{"prefix":"a"}})", R"({"ok":null})"},
      {"face_cmd", R"({"face":"notes","cmd":"whole","args":{"prefix":"a","limit":1}})", whole_a1},
      // A missing argument fills null, which a number field encodes as 0.
      {"face_cmd", R"({"face":"notes","cmd":"whole","args":{"prefix":"a"}})", R"({"ok":{"items":[],"meta":{"count":2}}})"},
      // An id beyond 2^53 arrives as the nearest ordinary number.
      {"face_cmd", R"({"face":"notes","cmd":"list","args":{"prefix":"h"}})",
       R"({"ok":[{"id":{"$num":"18446744073709552000"},"tags":[],"title":"huge"}]})"},
      {"face_cmd", R"({"face":"notes","cmd":"list","args":{"prefix":"zzz"}})", R"({"error":"\"no such prefix\""})"},
      {"face_cmd", R"({"face":"notes","cmd":"list","args":{"prefix":"trail"}})", R"({"error":"trailing bytes"})"},
      // The desktop program serves this API itself; the browser has no descriptor for it.
      {"face_cmd", R"({"face":"notes","cmd":"printers","args":{}})", R"({"error":"no wire/printer.pair.json"})"},
      {"face_cmd", R"({"face":"notes","cmd":"printers","args":{}})", R"({"error":"no wire/printer.pair.json"})"},
      {"cell_call", R"({"api":"notes.test","schema":"0x1","op":"List","req":{"prefix":"a","limit":1}})",
       R"({"error":"schema mismatch for notes.test: page 0x1, cell 0x9f3a5c7e11d20b44"})"},
      {"cell_call", R"({"api":"notes.test","schema":"11473584697214372676","op":"List","req":{"prefix":"a","limit":1}})",
       whole_a1},
      {"cell_call", R"({"api":"notes.test","op":"List","req":{"prefix":"a","limit":1}})", whole_a1},
      {"cell_call", R"({"api":"notes.test","op":"Watch","req":null})",
       R"({"error":"Watch is a stream; streams are not wired yet"})"},
      {"cell_call", R"({"api":"notes.test","op":"Nope","req":null})", R"({"error":"notes.test has no op Nope"})"},
      {"cell_call", R"({"api":"ghost","op":"X","req":null})", R"({"error":"no wire/ghost.json"})"},
      {"shots", "{}", R"({"ok":false})"},
      {"join_state", "{}", R"({"error":"join_state: not a shell command"})"},
      {"quit", "{}", R"({"error":"quit: not a shell command"})"},
  };
  Value calls = Value::array();
  for (const auto& row : rows) {
    Value c = Value::array();
    c.push_back(row.cmd);
    c.push_back(json(row.args));
    calls.push_back(std::move(c));
  }
  const Value results = call("build_probe.js", "invokeAll", calls);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Value got = results.element(i);
    if (got.member("error").is_object()) {
      Value message = got.member("error").member("message");
      got = Value::object();
      got["error"] = std::move(message);
    }
    EXPECT_EQ(got, json(rows[i].expected)) << rows[i].cmd << " " << rows[i].args;
  }
  // No request climbed out of the face folder; a missing descriptor was asked for once.
  for (const auto& line : host->requests()) EXPECT_EQ(line.find(".."), std::string::npos) << line;
  EXPECT_EQ(requests_for("GET /wire/printer.pair.json"), 1u);
  EXPECT_EQ(requests_for("GET /wire/notes.test.json"), 1u);
}

// What a face sends as a `face_file` path or a `cell_call` API name reaches
// the page unchanged, and the page fetches "faces/<face>/<path>" and
// "wire/<api>.json". Dots written as escapes, or split by a tab or a line
// break (which an address drops), climb out of those folders as ".." does:
// up to the page host's `grant`, whose answer carries a signing seed (read
// back as a file, or taken as a descriptor and called with), or to another
// face's files. None of them is fetched.
TEST_F(ZuNetWebBuild, AFaceCannotPointThePageOutOfItsFolders) {
  const PageGrant grant = make_grant("notes.test:*");
  set_grant(grant, static_cast<std::int64_t>(zu::unix_s()) + 3600);
  open("/index.html");
  ASSERT_EQ(call("build_probe.js", "bridgeState").member("noGrant"), Value(false));
  const std::size_t grants_before = requests_for("GET /grant");

  struct Row {
    std::string cmd;
    std::string value;     // the path or the API name
    std::string expected;  // the failure's message, or {"ok": ...} as JSON
  };
  const std::string climbs = "path may not leave the face folder";
  const std::vector<Row> rows = {
      {"face_file", "%2e%2e/%2e%2e/grant", climbs},
      {"face_file", ".%2E/%2e./grant", climbs},
      {"face_file", ".\t./.\n./grant", climbs},
      {"face_file", "sub/%2e%2e/%2E%2E/%2e%2e/grant", climbs},
      {"face_file", "%2e%2e/plain/text.txt", climbs},
      // Slashes escaped: the browser keeps them, a host that decodes first climbs.
      {"face_file", "%2e%2e%2f%2e%2e%2fgrant", climbs},
      {"face_file", ".%2E%2F.%2e%2Fgrant", climbs},
      // Down and back up within the folder: a file of the face.
      {"face_file", "sub/%2e%2e/notes.css", R"({"ok":"h1 { font: 16px system-ui, sans-serif; }\n"})"},
      {"cell_call", "../grant?", "no wire/../grant?.json"},
      {"cell_call", "%2e%2e/grant?", "no wire/%2e%2e/grant?.json"},
      {"cell_call", "x/../../faces/notes/notes.css?", "no wire/x/../../faces/notes/notes.css?.json"},
      {"cell_call", "%2e%2e%2fgrant?", "no wire/%2e%2e%2fgrant?.json"},
  };
  Value calls = Value::array();
  for (const auto& row : rows) {
    Value args = json(row.cmd == "face_file" ? R"({"face":"notes"})" : R"({"op":"List","req":{"prefix":"a","limit":1}})");
    args[row.cmd == "face_file" ? "path" : "api"] = row.value;
    Value c = Value::array();
    c.push_back(row.cmd);
    c.push_back(std::move(args));
    calls.push_back(std::move(c));
  }
  const Value results = call("build_probe.js", "invokeAll", calls);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& got = results.element(i);
    if (rows[i].expected.starts_with("{")) {
      EXPECT_EQ(got, json(rows[i].expected)) << rows[i].value;
    } else {
      EXPECT_EQ(got.member("error").member("message"), Value(rows[i].expected)) << rows[i].value << ": " << got;
    }
  }
  EXPECT_EQ(requests_for("GET /grant"), grants_before);
  for (const auto& line : host->requests()) {
    EXPECT_FALSE(line.starts_with("GET /grant?") || line.starts_with("GET /faces/plain/text.txt") ||
                 line.starts_with("GET /faces/notes/notes.css?"))
        << line;
  }
}

TEST_F(ZuNetWebBuild, ShareOpensTheGateSharePage) {
  const PageGrant grant = make_grant("notes.test:*");
  open("/index.html#" + grant.fragment());
  // The navigation is held: were it to fail at once (no host name resolves
  // in the test browser), the error page could replace the shell before the
  // command's answer reaches the test.
  ASSERT_TRUE(browser.hold_requests("https://gate.zu.example/*").has_value());
  Value share = Value::array();
  share.push_back(json(R"(["share",{}])"));
  EXPECT_EQ(call("build_probe.js", "invokeAll", share), json(R"([{"ok":null}])"));
  EXPECT_TRUE(browser.wait_for_request("https://gate.zu.example/__gate/share", std::chrono::seconds(30)))
      << "requests seen: " << browser.requests().size();
}

TEST_F(ZuNetWebBuild, WithoutAGrantFacesThatCallCellsAskToSignIn) {
  open("/index.html");
  EXPECT_EQ(call("build_probe.js", "bridgeState").member("noGrant"), Value(true));
  const Value notes = face("Notes", false);
  EXPECT_EQ(notes.member("state"), "ready");
  const std::string text = text_of(notes.member("text"));
  EXPECT_NE(text.find("Sign in to see this"), std::string::npos) << text;
  EXPECT_NE(text.find("Notes reads live data from zu-net. Sign in, then open your zu-net link again."),
            std::string::npos)
      << text;
  EXPECT_EQ(face("Plain", false).member("out"), "A face that calls nothing.");
  Value cellCall = Value::array();
  cellCall.push_back(json(R"(["cell_call",{"api":"notes.test","op":"List","req":{"prefix":"a","limit":1}}])"));
  EXPECT_EQ(call("build_probe.js", "invokeAll", cellCall).element(0).member("error").member("message"),
            "this link carries no grant: open it from a tolvane mint link");
  EXPECT_EQ(requests_for("GET /grant"), 1u);  // no kept grant: the host was asked
  EXPECT_TRUE(cell->hellos().empty());
}

// As in the window: a plain number, which JSON.stringify writes.
TEST_F(ZuNetWebBuild, AnAnswerBeyond2To53IsTheNearestNumberInTheFace) {
  const PageGrant grant = make_grant("notes.test:*");
  {
    std::lock_guard lock(mutex);
    notes_prefix = "h";
  }
  open("/index.html#" + grant.fragment());
  const Value notes = face("Notes", true);
  EXPECT_EQ(notes.member("err"), "") << notes;
  EXPECT_EQ(text_of(notes.member("out")), R"([{"id":18446744073709552000,"title":"huge","tags":[]}])");
}

// A face that follows a link away from its page takes nothing along: the
// page it reached (of this very host, in the face's frame) gets no answer
// and reaches no cell; the face, reloaded by the shell, works again.
TEST_F(ZuNetWebBuild, APageAFaceNavigatesToReachesNothing) {
  const PageGrant grant = make_grant("notes.test:*");
  {
    std::lock_guard lock(mutex);
    hop = true;
  }
  open("/index.html#" + grant.fragment());
  const auto report = await_request("GET /hostile-report?r=", std::chrono::seconds(30));
  ASSERT_TRUE(report.has_value()) << "the page the face went to did not report\n" << browser.console_text();
  const Value seen = json(zu_net_test::percent_decode(report->substr(std::string("GET /hostile-report?r=").size())));
  EXPECT_EQ(seen.member("ownBridge"), "undefined");
  EXPECT_EQ(seen.member("parentBridge"), json(R"({"error":"SecurityError"})"));
  EXPECT_EQ(seen.member("parentDocument"), json(R"({"error":"SecurityError"})"));
  EXPECT_EQ(seen.member("answers"), json("[]"));
  EXPECT_TRUE(cell->hellos().empty());
  EXPECT_EQ(requests_for("GET /faces/notes/index.html"), 1u);
  EXPECT_EQ(requests_for("GET /wire/notes.test.json"), 0u);

  ASSERT_TRUE(browser.eval("document.getElementById('reload').click(), true").has_value());
  const Value notes = face("Notes", true);
  EXPECT_EQ(notes.member("err"), "") << notes;
  EXPECT_EQ(json(text_of(notes.member("out"))), json(kNotesA)) << notes;
  EXPECT_EQ(hello_keys(), (std::vector<std::string>{grant.identity.node_id_hex()}));
}

// What web.js keeps of a grant: its door and public key, and a signing key
// that cannot be exported.
Value kept_record(const std::string& door, const PageGrant& grant) {
  Value kept = json(R"({"key":{"type":"private","extractable":false,"usages":["sign"]}})");
  kept["door"] = door;
  kept["id"] = grant.identity.node_id_hex();
  return kept;
}

TEST_F(ZuNetWebBuild, AGrantLinkIsKeptForTheBarePage) {
  const PageGrant first = make_grant("notes.test:*");
  open("/index.html?n=1#" + first.fragment() + "&keep=1");
  // The seed left the address bar at once; other parts of the fragment stay.
  Value stored = call("build_probe.js", "storage");
  EXPECT_EQ(stored.member("address"), "/index.html?n=1#keep=1");
  EXPECT_EQ(stored.member("local"), json("[]"));
  EXPECT_EQ(stored.member("session"), Value());
  EXPECT_EQ(stored.member("kept"), kept_record(host->door_url(), first));
  Value seed = Value::object();
  seed["text"] = base64url(first.seed);
  EXPECT_EQ(call("build_probe.js", "storedHolding", seed), json("[]"));
  ASSERT_NE(face("Notes", true).member("out"), "");

  // Opened again without the fragment (from the home screen): the kept grant.
  open("/index.html?n=2");
  EXPECT_EQ(call("build_probe.js", "bridgeState").member("noGrant"), Value(false));
  EXPECT_EQ(json(text_of(face("Notes", true).member("out"))), json(kNotesA));
  EXPECT_EQ(hello_keys(), (std::vector<std::string>{first.identity.node_id_hex(), first.identity.node_id_hex()}));
  EXPECT_EQ(requests_for("GET /grant"), 0u);

  // A signed-in grant that ends within a minute is not used; the host has none.
  Value end = Value::object();
  end["end"] = zu::unix_s() + 30;
  call("build_probe.js", "setGrantEnd", end);
  open("/index.html?n=3");
  EXPECT_EQ(call("build_probe.js", "bridgeState").member("noGrant"), Value(true));
  EXPECT_EQ(requests_for("GET /grant"), 1u);

  // With an hour left it is used, and the host is still asked for a newer one.
  end["end"] = zu::unix_s() + 3600;
  call("build_probe.js", "setGrantEnd", end);
  open("/index.html?n=4");
  EXPECT_EQ(call("build_probe.js", "bridgeState").member("noGrant"), Value(false));
  EXPECT_EQ(requests_for("GET /grant"), 2u);

  // A new link replaces the kept one and clears the end.
  const PageGrant second = make_grant("notes.test:*");
  open("/index.html?n=5#" + second.fragment());
  stored = call("build_probe.js", "storage");
  EXPECT_EQ(stored.member("end"), Value());
  EXPECT_EQ(stored.member("address"), "/index.html?n=5");
  EXPECT_EQ(stored.member("kept"), kept_record(host->door_url(), second));
  ASSERT_NE(face("Notes", true).member("out"), "");
  EXPECT_EQ(hello_keys().back(), second.identity.node_id_hex());
}

// A grant link kept in local storage (where an earlier build kept it) is
// carried over into this build's storage once, and leaves local storage.
TEST_F(ZuNetWebBuild, AGrantLinkInLocalStorageIsCarriedOverOnce) {
  const PageGrant grant = make_grant("notes.test:*");
  open("/test/blank.html");
  Value old = Value::object();
  old["link"] = host->base_url() + "/index.html#" + grant.fragment();
  call("build_probe.js", "setOldLink", old);

  open("/index.html?n=1");
  EXPECT_EQ(call("build_probe.js", "bridgeState").member("noGrant"), Value(false));
  const Value stored = call("build_probe.js", "storage");
  EXPECT_EQ(stored.member("local"), json("[]"));
  EXPECT_EQ(stored.member("kept"), kept_record(host->door_url(), grant));
  Value seed = Value::object();
  seed["text"] = base64url(grant.seed);
  EXPECT_EQ(call("build_probe.js", "storedHolding", seed), json("[]"));
  EXPECT_EQ(json(text_of(face("Notes", true).member("out"))), json(kNotesA));

  // Kept from then on, without the old key.
  open("/index.html?n=2");
  EXPECT_EQ(json(text_of(face("Notes", true).member("out"))), json(kNotesA));
  EXPECT_EQ(hello_keys(), (std::vector<std::string>{grant.identity.node_id_hex(), grant.identity.node_id_hex()}));
  EXPECT_EQ(requests_for("GET /grant"), 0u);
}

TEST_F(ZuNetWebBuild, WithoutIndexedDbALinkLivesInItsTab) {
  {
    std::lock_guard lock(mutex);
    head_script = "Object.defineProperty(window, 'indexedDB', { get() { throw new Error('no IndexedDB here'); } });";
  }
  const PageGrant grant = make_grant("notes.test:*");
  const std::string link = "/index.html?n=1#" + grant.fragment();
  open(link);
  const Value stored = call("build_probe.js", "storage");
  EXPECT_EQ(stored.member("address"), "/index.html?n=1");
  EXPECT_EQ(stored.member("session"), Value(host->base_url() + link));
  EXPECT_EQ(stored.member("local"), json("[]"));
  ASSERT_EQ(json(text_of(face("Notes", true).member("out"))), json(kNotesA));

  // The same tab opened bare still has it.
  open("/index.html?n=2");
  EXPECT_EQ(json(text_of(face("Notes", true).member("out"))), json(kNotesA));
  EXPECT_EQ(hello_keys(), (std::vector<std::string>{grant.identity.node_id_hex(), grant.identity.node_id_hex()}));
}

TEST_F(ZuNetWebBuild, ASignedInGrantIsStoredAndRenewedBeforeItsEnd) {
  const PageGrant first = make_grant("notes.test:*");
  const std::int64_t hour = static_cast<std::int64_t>(zu::unix_s()) + 3600;
  set_grant(first, hour);
  open("/index.html?face=notes#stale=1");
  EXPECT_EQ(call("build_probe.js", "bridgeState").member("noGrant"), Value(false));
  Value stored = call("build_probe.js", "storage");
  EXPECT_EQ(stored.member("address"), "/index.html?face=notes#stale=1");
  EXPECT_EQ(stored.member("local"), json(R"(["zu-net.grant-end"])"));
  EXPECT_EQ(stored.member("end"), Value(std::to_string(hour)));
  EXPECT_EQ(stored.member("kept"), kept_record(host->door_url(), first));
  ASSERT_EQ(json(text_of(face("Notes", true).member("out"))), json(kNotesA));
  EXPECT_EQ(hello_keys(), (std::vector<std::string>{first.identity.node_id_hex()}));

  // Renewal five minutes before the end: 55 minutes from now.
  const Value timers = call("build_probe.js", "heldTimers");
  ASSERT_EQ(timers.size(), 1u) << timers;
  EXPECT_LE(timers.element(0).as_double(), 3300000);
  EXPECT_GE(timers.element(0).as_double(), 3300000 - 30000);

  // The renewal brings a grant that ends in two minutes: the next one is
  // asked for after a minute, and the page calls with the new key.
  const PageGrant second = make_grant("notes.test:*");
  const std::int64_t soon = static_cast<std::int64_t>(zu::unix_s()) + 120;
  set_grant(second, soon);
  Value which = Value::object();
  which["index"] = 0;
  EXPECT_EQ(call("build_probe.js", "runHeldTimer", which).element(1), Value(60000));
  stored = call("build_probe.js", "storage");
  EXPECT_EQ(stored.member("end"), Value(std::to_string(soon)));
  EXPECT_EQ(stored.member("kept"), kept_record(host->door_url(), second));
  Value list = Value::array();
  list.push_back(json(R"(["face_cmd",{"face":"notes","cmd":"count","args":{"prefix":"a"}}])"));
  EXPECT_EQ(call("build_probe.js", "invokeAll", list), json(R"([{"ok":2}])"));
  EXPECT_EQ(hello_keys().back(), second.identity.node_id_hex());

  // A renewal that gets no answer is tried again after 1, 2 and 4 minutes
  // (network failures, then a failing host); a plain "no" ends the renewals.
  {
    std::lock_guard lock(mutex);
    grant_answer = WebAnswer{0, "", "", {}, true};
  }
  for (int index : {1, 2}) {
    which["index"] = index;
    EXPECT_EQ(call("build_probe.js", "runHeldTimer", which).size(), static_cast<std::size_t>(index + 2));
  }
  {
    std::lock_guard lock(mutex);
    grant_answer = WebAnswer{503, "busy", "text/plain", {}, false};
  }
  which["index"] = 3;
  const Value retries = call("build_probe.js", "runHeldTimer", which);
  ASSERT_EQ(retries.size(), 5u) << retries;
  EXPECT_EQ(retries.element(2), Value(60000));
  EXPECT_EQ(retries.element(3), Value(120000));
  EXPECT_EQ(retries.element(4), Value(240000));
  {
    std::lock_guard lock(mutex);
    grant_answer = WebAnswer{401, "signed out", "text/plain", {}, false};
  }
  which["index"] = 4;
  EXPECT_EQ(call("build_probe.js", "runHeldTimer", which).size(), 5u);
  EXPECT_EQ(requests_for("GET /grant"), 6u);
  EXPECT_EQ(call("build_probe.js", "storage").member("kept"), kept_record(host->door_url(), second));
}

// A signed-in grant that ends more than 24.8 days away (2^31 ms, the
// browser's longest timer) is renewed once, when its time comes, not again
// and again at once.
TEST_F(ZuNetWebBuild, AGrantThatEndsInWeeksIsNotRenewedAtOnce) {
  const PageGrant grant = make_grant("notes.test:*");
  set_grant(grant, static_cast<std::int64_t>(zu::unix_s()) + 40 * 86400);
  open("/index.html");
  EXPECT_EQ(call("build_probe.js", "bridgeState").member("noGrant"), Value(false));
  (void)browser.eval("new Promise((resolve) => setTimeout(resolve, 1000))");
  EXPECT_EQ(requests_for("GET /grant"), 1u);
  const Value timers = call("build_probe.js", "heldTimers");
  ASSERT_EQ(timers.size(), 1u) << timers;
  EXPECT_EQ(timers.element(0).as_double(), 2147483647.0);
}

// A `grant` answer that is no grant leaves the page without one: the faces
// that call cells show the sign-in card, and the console says why.
TEST_F(ZuNetWebBuild, AMalformedGrantAnswerGivesTheSignInCard) {
  const PageGrant grant = make_grant("notes.test:*");
  const std::vector<std::string> answers = {
      "null", "[]", "\"g\"", "{}", "not json", R"({"fragment":"x=1","not_after":4102444800})",
      R"({"fragment":")" + grant.fragment() + R"(","not_after":null})",
  };
  int n = 0;
  for (const auto& body : answers) {
    SCOPED_TRACE(body);
    {
      std::lock_guard lock(mutex);
      grant_answer = WebAnswer{200, body, "application/json", {}, false};
    }
    open("/index.html?n=" + std::to_string(++n));
    const Value shell = call("build_probe.js", "bridgeState");
    EXPECT_EQ(shell.member("noGrant"), Value(true));
    EXPECT_EQ(shell.member("tabs"), json(R"(["notes","plain"])"));
    const std::string card = text_of(face("Notes", false).member("text"));
    EXPECT_NE(card.find("Sign in to see this"), std::string::npos) << card;
    EXPECT_NE(browser.console_text().find("the page host's grant answer is not a grant: "), std::string::npos)
        << browser.console_text();
  }
  EXPECT_TRUE(cell->hellos().empty());
}

// A renewal whose answer is no grant is tried again, as one that got no
// answer is; the page keeps its grant meanwhile.
TEST_F(ZuNetWebBuild, AMalformedRenewalAnswerKeepsTheRenewalsGoing) {
  const PageGrant first = make_grant("notes.test:*");
  set_grant(first, static_cast<std::int64_t>(zu::unix_s()) + 3600);
  open("/index.html");
  ASSERT_EQ(call("build_probe.js", "heldTimers").size(), 1u);
  {
    std::lock_guard lock(mutex);
    grant_answer = WebAnswer{200, "null", "application/json", {}, false};
  }
  Value which = Value::object();
  which["index"] = 0;
  const Value after_bad = call("build_probe.js", "runHeldTimer", which);
  ASSERT_EQ(after_bad.size(), 2u) << after_bad;
  EXPECT_EQ(after_bad.element(1), Value(60000));
  EXPECT_NE(browser.console_text().find("the page host's grant answer is not a grant: it is not a JSON object"),
            std::string::npos)
      << browser.console_text();
  EXPECT_EQ(call("build_probe.js", "storage").member("kept"), kept_record(host->door_url(), first));

  const PageGrant second = make_grant("notes.test:*");
  set_grant(second, static_cast<std::int64_t>(zu::unix_s()) + 3600);
  which["index"] = 1;
  EXPECT_EQ(call("build_probe.js", "runHeldTimer", which).size(), 3u);
  EXPECT_EQ(call("build_probe.js", "storage").member("kept"), kept_record(host->door_url(), second));
}

TEST_F(ZuNetWebBuild, HangingAnswersDoNotStallTheShell) {
  {
    std::lock_guard lock(mutex);
    // Short beside the default of 10 s, long enough for a real answer on a
    // loaded machine (500 ms was missed there by the face list).
    head_script = "window.__ZU_WEB_LIMITS__ = { fetchMs: 2000 };";
    hang = {"/grant"};
  }
  open("/index.html");
  // Well within the default limit of 10 s: the page's own limit was used.
  Value quick = Value::object();
  quick["limit"] = 8000;
  const Value shell = call("build_probe.js", "bridgeState", quick);
  EXPECT_EQ(shell.member("present"), Value(true)) << browser.console_text();
  EXPECT_EQ(shell.member("noGrant"), Value(true));
  EXPECT_EQ(shell.member("tabs"), json(R"(["notes","plain"])"));

  {
    std::lock_guard lock(mutex);
    hang = {"/grant", "/wire/notes.test.json", "/faces/plain/late.txt"};
  }
  Value calls = Value::array();
  calls.push_back(json(R"(["cell_call",{"api":"notes.test","op":"List","req":{"prefix":"a","limit":1}}])"));
  calls.push_back(json(R"(["face_file",{"face":"plain","path":"late.txt"}])"));
  const Value results = call("build_probe.js", "invokeAll", calls);
  EXPECT_EQ(results.element(0).member("error").member("message"), "wire/notes.test.json: no answer within 2000 ms");
  EXPECT_EQ(results.element(1).member("error").member("message"), "faces/plain/late.txt: no answer within 2000 ms");

  // Without the face list the shell cannot load; it says why instead of waiting.
  {
    std::lock_guard lock(mutex);
    hang = {"/grant", "/faces.json"};
  }
  open("/index.html");
  (void)browser.eval("new Promise((resolve) => setTimeout(resolve, 5000))");
  EXPECT_NE(browser.console_text().find("faces.json: no answer within 2000 ms"), std::string::npos)
      << browser.console_text();
}

// A descriptor that did not come in time is asked for again on the next
// call: one hang must not leave the API failing until the page reloads.
TEST_F(ZuNetWebBuild, ADescriptorThatTimedOutIsAskedForAgain) {
  {
    std::lock_guard lock(mutex);
    // The same limit holds the answered request that follows the hang: room
    // for a loaded machine, where 500 ms was missed by a real answer.
    head_script = "window.__ZU_WEB_LIMITS__ = { fetchMs: 3000 };";
    hang = {"/grant", "/wire/notes.test.json"};
  }
  open("/index.html");
  Value quick = Value::object();
  quick["limit"] = 5000;
  ASSERT_EQ(call("build_probe.js", "bridgeState", quick).member("present"), Value(true)) << browser.console_text();

  // A schema that differs from the descriptor's: the answer says which, once the descriptor is read.
  Value calls = Value::array();
  calls.push_back(json(R"(["cell_call",{"api":"notes.test","schema":"1","op":"List","req":null}])"));
  const Value hung = call("build_probe.js", "invokeAll", calls);
  EXPECT_EQ(hung.element(0).member("error").member("message"), "wire/notes.test.json: no answer within 3000 ms");

  {
    std::lock_guard lock(mutex);
    hang = {"/grant"};
  }
  const Value again = call("build_probe.js", "invokeAll", calls);
  const std::string* message = again.element(0).member("error").member("message").if_string();
  ASSERT_NE(message, nullptr) << zu_json::to_compact(again);
  EXPECT_TRUE(message->starts_with("schema mismatch for notes.test")) << *message;
  EXPECT_EQ(requests_for("GET /wire/notes.test.json"), 2u);
}

// On a network that hangs, the service worker answers from its cache well
// before the page's own limit (10 s) would give up.
TEST_F(ZuNetWebBuild, AHangingNetworkIsAnsweredFromTheCache) {
  open("/index.html");
  ASSERT_EQ(call("sw_probe.js", "controlled"), Value(true)) << browser.console_text();
  {
    std::lock_guard lock(mutex);
    hang = {"/faces.json"};
  }
  open("/index.html");
  Value quick = Value::object();
  quick["limit"] = 9000;
  EXPECT_EQ(call("build_probe.js", "bridgeState", quick).member("tabs"), json(R"(["notes","plain"])"))
      << browser.console_text();
}

// A file asked for under ever new queries (a face that busts caches) is kept
// once, as its newest answer: the cache neither grows with each query nor
// answers an offline page with the oldest copy.
TEST_F(ZuNetWebBuild, TheServiceWorkerKeepsOneNewestCopyWhateverTheQuery) {
  open("/index.html");
  ASSERT_EQ(call("sw_probe.js", "controlled"), Value(true)) << browser.console_text();
  Value fetches = Value::object();
  fetches["urls"] = json(R"(["/faces/plain/counter.txt?v=1","/faces/plain/counter.txt?v=2"])");
  ASSERT_EQ(call("sw_probe.js", "fetchTexts", fetches), json(R"(["n=1","n=2"])"));
  Value want = Value::object();
  want["url"] = "/faces/plain/counter.txt";
  want["want"] = "n=2";
  EXPECT_EQ(call("sw_probe.js", "cachedText", want), Value("n=2"));
  const Value state = call("sw_probe.js", "cacheState");
  std::vector<std::string> kept;
  for (const auto& key : *state.member("entries").member("zu-net-shell-v2").if_array()) {
    if (text_of(key).starts_with("/faces/plain/counter.txt")) kept.push_back(text_of(key));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"/faces/plain/counter.txt"});
  {
    std::lock_guard lock(mutex);
    drop = {"/faces/plain/counter.txt"};
  }
  fetches["urls"] = json(R"(["/faces/plain/counter.txt?v=3"])");
  EXPECT_EQ(call("sw_probe.js", "fetchTexts", fetches), json(R"(["n=2"])"));
}

// Addresses under faces/ and wire/ that a page host which decodes escapes
// first reads as the grant endpoint (an escaped slash is no path step to the
// browser), opened as a page or asked for by the page: the service worker
// passes the answer on but keeps no copy of it, nor of the seed it carries.
TEST_F(ZuNetWebBuild, AnAddressTheHostReadsAsTheGrantIsNotKept) {
  const PageGrant grant = make_grant("notes.test:*");
  set_grant(grant, static_cast<std::int64_t>(zu::unix_s()) + 3600);
  open("/index.html");
  ASSERT_EQ(call("sw_probe.js", "controlled"), Value(true)) << browser.console_text();
  const std::string opened = "/faces/..%2fgrant";
  const std::vector<std::string> fetched = {"/wire/..%2Fgrant", "/faces/notes/..%2F..%2Fgrant"};
  open(opened);
  open("/index.html");
  Value fetches = Value::object();
  fetches["urls"] = zu_json::Array(fetched.begin(), fetched.end());
  const std::string answer = grant_answer->body;
  EXPECT_EQ(call("sw_probe.js", "fetchTexts", fetches), zu_json::Array(fetched.size(), Value(answer)));
  for (const std::string& address : {opened, fetched[0], fetched[1]}) {
    ASSERT_EQ(as_hosts_read(address), "/grant");
    EXPECT_EQ(requests_for("GET " + address), 1u) << address;
    Value want = Value::object();
    want["url"] = address;
    want["want"] = answer;
    want["limit"] = 3000;
    EXPECT_EQ(call("sw_probe.js", "cachedText", want), Value()) << address << " is cached";
  }
  Value seed = Value::object();
  seed["text"] = base64url(grant.seed);
  EXPECT_EQ(call("sw_probe.js", "cachedHolding", seed), json("[]"));
}

TEST_F(ZuNetWebBuild, ServiceWorkerKeepsTheSiteFilesAndNothingElse) {
  const PageGrant grant = make_grant("notes.test:*");
  set_grant(grant, static_cast<std::int64_t>(zu::unix_s()) + 3600);
  open("/index.html");
  ASSERT_EQ(call("sw_probe.js", "controlled"), Value(true)) << browser.console_text();
  // The second visit is the first whose every request passes the worker,
  // the signed-in grant's included.
  open("/index.html");
  ASSERT_NE(face("Notes", true).member("out"), "");
  EXPECT_EQ(requests_for("GET /grant"), 2u);

  // Installed with the shell files; since then the site's files are kept,
  // and nothing else: the grant's answer, which carries the seed, least of all.
  Value state = call("sw_probe.js", "cacheState");
  EXPECT_EQ(state.member("names"), json(R"(["zu-net-shell-v2"])"));
  std::set<std::string> cached;
  for (const auto& key : *state.member("entries").member("zu-net-shell-v2").if_array()) cached.insert(text_of(key));
  for (const char* path : {"/", "/index.html", "/app.css", "/main.js", "/web.js", "/webwire.js", "/faces.json",
                           "/manifest.webmanifest", "/icon-192.png", "/faces/notes/index.html",
                           "/faces/notes/app.js", "/wire/notes.test.json"}) {
    EXPECT_EQ(cached.count(path), 1u) << path << " is not cached";
  }
  for (const auto& key : cached) {
    EXPECT_TRUE(key.starts_with("/faces/") || key.starts_with("/wire/") || key.find('/', 1) == std::string::npos)
        << key;
    EXPECT_FALSE(key.starts_with("/grant") || key.starts_with("/test/")) << key << " is cached";
  }
  Value seed = Value::object();
  seed["text"] = base64url(grant.seed);
  EXPECT_EQ(call("sw_probe.js", "cachedHolding", seed), json("[]"));
  EXPECT_EQ(call("build_probe.js", "storedHolding", seed), json("[]"));

  // Network first: every answer comes from the network while it answers.
  Value fetches = Value::object();
  fetches["urls"] = json(R"(["/faces/plain/counter.txt","/faces/plain/counter.txt"])");
  EXPECT_EQ(call("sw_probe.js", "fetchTexts", fetches), json(R"(["n=1","n=2"])"));
  Value want = Value::object();
  want["url"] = "/faces/plain/counter.txt";
  want["want"] = "n=2";
  ASSERT_EQ(call("sw_probe.js", "cachedText", want), Value("n=2"));
  // A failed answer is passed on but not kept.
  fetches["urls"] = json(R"(["/faces/plain/flaky.txt","/faces/plain/flaky.txt"])");
  EXPECT_EQ(call("sw_probe.js", "fetchTexts", fetches), json(R"(["good","500:bad"])"));
  // Another origin is not handled, and not kept.
  zu_net_test::WebPeerConfig other_config;
  other_config.handler = [](const std::string&, const std::string&) {
    return std::optional<WebAnswer>(WebAnswer{200, "elsewhere", "text/plain", {{"Access-Control-Allow-Origin", "*"}}, false});
  };
  zu_net_test::WebPeer other(std::move(other_config));
  fetches["urls"] = json(R"([")" + other.base_url() + R"(/x","/faces/plain/counter.txt","/test/blank.html"])");
  const Value fetched = call("sw_probe.js", "fetchTexts", fetches);
  EXPECT_EQ(fetched.element(0), "elsewhere");
  EXPECT_EQ(fetched.element(1), "n=3");
  want["want"] = "n=3";
  ASSERT_EQ(call("sw_probe.js", "cachedText", want), Value("n=3"));
  state = call("sw_probe.js", "cacheState");
  for (const auto& key : *state.member("entries").member("zu-net-shell-v2").if_array()) {
    EXPECT_EQ(text_of(key).find(other.base_url()), std::string::npos) << text_of(key);
    EXPECT_NE(text_of(key), "/test/blank.html");
  }

  // When the network fails: the kept answer for the address, query ignored,
  // or a network error when none was kept (and always for what is not the site's).
  {
    std::lock_guard lock(mutex);
    drop = {"/faces/plain/counter.txt", "/faces/plain/flaky.txt", "/faces/plain/never.txt", "/test/blank.html"};
  }
  fetches["urls"] =
      json(R"(["/faces/plain/counter.txt?x=1","/faces/plain/flaky.txt","/faces/plain/never.txt","/test/blank.html"])");
  EXPECT_EQ(call("sw_probe.js", "fetchTexts", fetches),
            json(R"(["n=3","good","failed: TypeError","failed: TypeError"])"));

  // Offline (but for the tests' own modules), the page still opens from the
  // cache with its kept grant; cell calls fail at opening.
  host->set_offline(true, "/test/");
  open("/index.html");
  const Value shell = call("build_probe.js", "bridgeState");
  EXPECT_EQ(shell.member("tabs"), json(R"(["notes","plain"])"));
  EXPECT_EQ(shell.member("noGrant"), Value(false));
  const Value notes = face("Notes", true);
  EXPECT_EQ(notes.member("err"), Value("connect " + host->door_url() + ": refused or unreachable")) << notes;

  // A new service worker takes over at once and drops caches of other names,
  // the previous build's among them.
  host->set_offline(false);
  Value name = Value::object();
  name["name"] = "zu-net-shell-v1";
  EXPECT_EQ(call("sw_probe.js", "makeCache", name), json(R"(["zu-net-shell-v1","zu-net-shell-v2"])"));
  {
    std::lock_guard lock(mutex);
    sw_version = 2;
  }
  Value gone = Value::object();
  gone["gone"] = "zu-net-shell-v1";
  EXPECT_EQ(call("sw_probe.js", "updateWorker", gone), json(R"({"replaced":true,"names":["zu-net-shell-v2"]})"));
}

}  // namespace
}  // namespace zu_net_web_test
