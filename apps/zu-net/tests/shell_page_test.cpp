// The shell page (frontend/index.html + main.js) in headless Chromium, with a
// fake bridge in place of the window's (tests/shell/fake_bridge.js). Each
// scenario is one page load; the fake bridge writes what it saw as JSON into
// the page, which is read back from Chromium's DOM dump.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <thread>

#include "bramble_native/ipc.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zu_json::Value;
using zu_net_test::HttpAnswer;
using zu_net_test::percent_decode;

std::string content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

// The folder of the faces the program reads for the start page it makes
// (BRAMBLE_FACES points into it while such a test runs).
fs::path g_faces_dir;

HttpAnswer serve(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  const fs::path frontend = zu_net_test::repo_dir() / "frontend";
  // Under /early/ the page is the one the window serves first, made by the
  // program, and main.js comes late: the first face's frame has bound long
  // before main.js listens.
  const bool early = path.starts_with("/early/");
  if (early) path = path.substr(6);
  if (path == "/index.html") {
    std::string page = zu_net_test::read_text(frontend / "index.html");
    if (early) page = bramble_native::first_start_page(page);
    page.insert(page.find("<head>") + 6, "\n<script src=\"/test/fake_bridge.js\"></script>");
    return HttpAnswer{200, page, "text/html"};
  }
  if (early && path == "/main.js") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (path.starts_with("/early-files/") && path.find("..") == std::string::npos) {
    const fs::path file = g_faces_dir / path.substr(13);
    if (fs::is_regular_file(file)) return HttpAnswer{200, zu_net_test::read_text(file), content_type(path)};
    return HttpAnswer{404, "not found", "text/plain"};
  }
  if (path == "/test/fake_bridge.js") {
    return HttpAnswer{200, zu_net_test::read_text(zu_net_test::source_dir() / "tests/shell/fake_bridge.js"),
                      "text/javascript"};
  }
  if (path == "/remote.html") {
    return HttpAnswer{200, zu_net_test::read_text(zu_net_test::source_dir() / "tests/shell/remote.html"),
                      "text/html"};
  }
  if (path == "/report") return HttpAnswer{200, "ok", "text/plain"};
  if (path.starts_with("/raw/")) path = path.substr(4);
  const fs::path file = frontend / path.substr(1);
  if (path.find("..") == std::string::npos && fs::is_regular_file(file)) {
    return HttpAnswer{200, zu_net_test::read_text(file), content_type(path)};
  }
  return HttpAnswer{404, "not found", "text/plain"};
}

std::string unescape_html(std::string text) {
  const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                                          {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + std::strlen(to))) {
      text.replace(at, std::strlen(from), to);
    }
  }
  return text;
}

Value parse(const std::string& text) {
  auto value = zu_json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return Value();
  return std::move(*value);
}

std::string str(const Value& v) { return v.is_string() ? *v.if_string() : std::string(); }

const zu_json::Array& items(const Value& v) {
  static const zu_json::Array kNone;
  return v.is_array() ? *v.if_array() : kNone;
}

// "{prefix}{digits} ms{suffix}"
bool is_timed(const std::string& text, const std::string& prefix, const std::string& suffix) {
  if (!text.starts_with(prefix) || !text.ends_with(" ms" + suffix)) return false;
  const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size() - 3);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

class ZuNetShellPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new zu_net_test::LoopbackServer(serve, nullptr); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Loads the shell page for one scenario; answers the fake bridge's log.
  Value run(const std::string& query, int virtual_ms = 90000, const std::string& page = "/index.html") {
    zu_testing::TempDir profile;
    const std::string url = server_->base_url() + page + "?" + query;
    auto result = zu_testing::run_program(
        {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
         // Virtual time does not reach frames in other processes: every
         // frame (sandboxed faces, pages of other sites) stays in the page's.
         "--disable-features=IsolateSandboxedIframes", "--disable-site-isolation-trials",
         "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=" + std::to_string(virtual_ms),
         "--dump-dom", url},
        {}, std::chrono::seconds(120));
    EXPECT_EQ(result.status, 0) << result.err;
    const auto open = result.out.find("<pre id=\"zu-test-log\"");
    const auto start = open == std::string::npos ? open : result.out.find('>', open);
    const auto end = start == std::string::npos ? start : result.out.find("</pre>", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no log in the page: " << result.out.substr(0, 2000) << "\n" << result.err;
      return Value::object();
    }
    const std::string text = result.out.substr(start + 1, end - start - 1);
    auto log = zu_json::parse(unescape_html(text));
    EXPECT_TRUE(log) << text;
    if (!log) return Value::object();
    EXPECT_EQ(log->member("notes").member("done"), Value(true)) << "the scenario did not finish: " << *log;
    return std::move(*log);
  }

  static std::vector<Value> calls_of(const Value& log, const std::string& cmd) {
    std::vector<Value> out;
    for (const auto& c : items(log.member("calls"))) {
      if (c.member("cmd") == Value(cmd)) out.push_back(c.member("args"));
    }
    return out;
  }

  static zu_net_test::LoopbackServer* server_;
};

zu_net_test::LoopbackServer* ZuNetShellPage::server_ = nullptr;

TEST_F(ZuNetShellPage, TabsAndFaceAssemblyWithTheShim) {
  Value log = run("scenario=tabs");
  const Value& tabs = log.member("notes").member("tabs");
  ASSERT_EQ(tabs.size(), 4u) << tabs;
  EXPECT_EQ(tabs.element(0).member("face"), "a");
  EXPECT_EQ(tabs.element(0).member("text"), "A");
  EXPECT_EQ(tabs.element(1).member("face"), "b");
  EXPECT_EQ(tabs.element(1).member("text"), "b");  // no title: the name
  EXPECT_EQ(tabs.element(2).member("id"), "reload");
  EXPECT_EQ(tabs.element(3).member("id"), "share");
  EXPECT_EQ(tabs.element(0).member("on"), true);
  EXPECT_EQ(tabs.element(1).member("on"), false);
  for (int i : {0, 1}) {
    EXPECT_EQ(tabs.element(i).member("state"), "ready");
    EXPECT_TRUE(is_timed(str(tabs.element(i).member("title")), "ready in ", "")) << tabs.element(i).member("title");
  }

  // The face's own calls go up as face commands; the shell's own pass unchanged.
  auto face_cmds = calls_of(log, "face_cmd");
  ASSERT_EQ(face_cmds.size(), 8u) << log.member("calls");  // face a ran twice: once more after the reload
  EXPECT_EQ(face_cmds[0], parse(R"({"face":"a","cmd":"second","args":{}})"));
  EXPECT_EQ(face_cmds[1], parse(R"({"face":"a","cmd":"hello","args":{"x":1}})"));
  EXPECT_EQ(face_cmds[2], parse(R"({"face":"a","cmd":"noargs","args":{}})"));
  // The module script ran to its end although its text holds a closing tag.
  // Its styles were inlined: the heading has the stylesheet's colour.
  EXPECT_EQ(face_cmds[3], parse(R"j({"face":"a","cmd":"ran","args":{"tail":26,"h1color":"rgb(1, 2, 3)"}})j"));

  // Only relative files are fetched; the absolute ones stay as they are.
  std::vector<std::string> fetched;
  auto files = calls_of(log, "face_file");
  ASSERT_EQ(files.size(), 12u);
  files.resize(6);  // before the reload
  for (const auto& args : files) fetched.push_back(str(args.member("face")) + ":" + str(args.member("path")));
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"a:index.html", "a:js/app.js", "a:second.js", "a:style.css",
                                               "b:b.js", "b:index.html"}));

  const Value& frames = log.member("notes").member("frames");
  ASSERT_EQ(frames.size(), 2u);
  const std::string doc = str(frames.element(0).member("srcdoc"));
  EXPECT_NE(doc.find("<style>h1 { color: rgb(1, 2, 3); }</style>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<link rel=\"stylesheet\" href=\"https://cdn.test/remote.css\">"), std::string::npos);
  EXPECT_NE(doc.find("<script src=\"https://cdn.test/lib.js\"></script>"), std::string::npos);
  EXPECT_NE(doc.find("<script src=\"/abs.js\"></script>"), std::string::npos);
  EXPECT_NE(doc.find("<script type=\"module\">const closing = \"<\\/script><b>"), std::string::npos) << doc;
  const auto shim = doc.find("new MessageChannel()");
  ASSERT_NE(shim, std::string::npos);
  EXPECT_LT(shim, doc.find("const closing"));
  EXPECT_EQ(doc.find("new MessageChannel()", shim + 1), std::string::npos);  // one shim only
  for (int i : {0, 1}) {
    EXPECT_EQ(frames.element(i).member("sandbox"), "allow-scripts allow-forms allow-popups");
  }
  EXPECT_EQ(frames.element(0).member("hidden"), false);
  EXPECT_EQ(frames.element(1).member("hidden"), true);

  // Switching tabs does not reload: the tooltip keeps its time.
  EXPECT_EQ(log.member("notes").member("afterSwitch"), tabs.element(0).member("title"));
  EXPECT_EQ(log.member("notes").member("afterReload").member("frames"), 2);
  EXPECT_EQ(log.member("notes").member("afterReload").member("tabs"), parse(R"([["a",true],["b",false]])"));
  EXPECT_EQ(calls_of(log, "faces").size(), 2u + 2u);  // reloaded: the shell's and face a's again
  EXPECT_TRUE(log.member("notes").member("framesPlacedEmpty").is_null()) << log.member("notes");
}

// What the window put into the page is used for the first load instead of
// asking; what it lacks is asked for, and a reload asks for everything.
TEST_F(ZuNetShellPage, TheFirstLoadUsesWhatTheWindowPutIntoThePage) {
  Value log = run("scenario=first");
  std::map<std::string, int> asked;
  for (const auto& c : items(log.member("calls"))) {
    const std::string cmd = str(c.member("cmd"));
    if (cmd == "face_file") {
      ++asked[str(c.member("args").member("face")) + ":" + str(c.member("args").member("path"))];
    } else if (cmd == "faces" || cmd == "shots") {
      ++asked[cmd];
    }
  }
  // Face a's files were asked for once, by the reload, except second.js,
  // which the first load asked for too; face b's twice. Of the face list,
  // face a's script asks twice and the reload once; `shots` never.
  const std::map<std::string, int> wanted = {{"a:index.html", 1}, {"a:style.css", 1}, {"a:js/app.js", 1},
                                             {"a:second.js", 2},  {"b:index.html", 2}, {"b:b.js", 2},
                                             {"faces", 3}};
  EXPECT_EQ(asked, wanted) << log.member("calls");

  // Face a was built from the given files: its module ran with its styles.
  auto face_cmds = calls_of(log, "face_cmd");
  ASSERT_GE(face_cmds.size(), 4u) << log.member("calls");
  EXPECT_NE(std::find(face_cmds.begin(), face_cmds.end(),
                      parse(R"j({"face":"a","cmd":"ran","args":{"tail":26,"h1color":"rgb(1, 2, 3)"}})j")),
            face_cmds.end());
  for (const auto& tab : items(log.member("notes").member("tabs"))) {
    if (!tab.member("face").is_null()) {
      EXPECT_EQ(tab.member("state"), "ready") << tab;
    }
  }
  EXPECT_TRUE(log.member("notes").member("framesPlacedEmpty").is_null()) << log.member("notes");
}

// The window's first page holds the first face's frame, made by the program;
// its shim binds before main.js has arrived. main.js takes that frame over:
// the face's calls are answered, once each, and its files were never asked
// for; a reload asks for everything and makes the same document.
TEST_F(ZuNetShellPage, TheFirstFacesFrameInThePageIsTakenOverAndAnsweredOnce) {
  zu_testing::TempDir faces;
  g_faces_dir = faces.path();
  zu_testing::ScopedEnv faces_env("BRAMBLE_FACES", (faces / "faces.toml").string());
  fs::create_directories(faces / "a");
  fs::create_directories(faces / "b");
  zu_net_test::write_text(faces / "a/index.html",
                          "<!doctype html><html><head><link rel=\"stylesheet\" href=\"style.css\"></head>"
                          "<body><h1>A</h1><script src=\"app.js\"></script></body></html>");
  zu_net_test::write_text(faces / "a/style.css", "h1 { color: rgb(1, 2, 3); }");
  zu_net_test::write_text(faces / "a/app.js", R"((async () => {
  const answer = await window.__ZU__.core.invoke('hello', { x: 1 });
  const h1color = getComputedStyle(document.querySelector('h1')).color;
  window.__ZU__.core.invoke('ran', { answer, h1color, closing: '</script>'.length });
})();)");
  zu_net_test::write_text(faces / "b/index.html", "<p>b</p>");
  zu_net_test::write_text(faces / "faces.toml", "[[face]]\nname = \"a\"\ntitle = \"A\"\nfrontend = \"" +
                                                    (faces / "a").string() + "\"\n[[face]]\nname = \"b\"\nfrontend = \"" +
                                                    (faces / "b").string() + "\"\n");

  Value log = run("scenario=early", 90000, "/early/index.html");
  const auto& calls = items(log.member("calls"));
  const auto before = static_cast<std::size_t>(log.member("notes").member("callsBeforeReload").as_double());
  ASSERT_LE(before, calls.size());
  std::map<std::string, int> first_load;
  std::map<std::string, int> reload;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Value& args = calls[i].member("args");
    std::string what = str(calls[i].member("cmd"));
    if (what == "face_cmd") what += ":" + str(args.member("face")) + ":" + str(args.member("cmd"));
    if (what == "face_file") what += ":" + str(args.member("face")) + ":" + str(args.member("path"));
    ++(i < before ? first_load : reload)[what];
  }
  // Face a's calls came once each, and the first was answered; none of its files was asked for.
  EXPECT_EQ(first_load["face_cmd:a:hello"], 1) << log.member("calls");
  EXPECT_EQ(first_load["face_cmd:a:ran"], 1) << log.member("calls");
  EXPECT_EQ(first_load["face_file:a:index.html"], 0);
  EXPECT_EQ(first_load["faces"], 0);
  EXPECT_EQ(first_load["face_file:b:index.html"], 1);
  auto face_cmds = calls_of(log, "face_cmd");
  ASSERT_FALSE(face_cmds.empty());
  EXPECT_EQ(face_cmds[1], parse(R"j({"face":"a","cmd":"ran","args":{"answer":{"echoed":)j"
                                R"j({"face":"a","cmd":"hello","args":{"x":1}}},"h1color":"rgb(1, 2, 3)","closing":9}})j"));
  // The reload asked for everything again.
  EXPECT_EQ(reload["faces"], 1);
  for (const char* file : {"face_file:a:index.html", "face_file:a:style.css", "face_file:a:app.js"}) {
    EXPECT_EQ(reload[file], 1) << file;
  }
  EXPECT_EQ(reload["face_cmd:a:ran"], 1);

  // The frame in the page was taken over, with main.js's sandbox, and shown.
  const Value& frames = log.member("notes").member("frames");
  ASSERT_EQ(frames.size(), 2u) << frames;
  EXPECT_EQ(frames.element(0).member("id"), "zu-first-face");
  EXPECT_EQ(frames.element(0).member("title"), "A");
  EXPECT_EQ(frames.element(0).member("hidden"), false);
  EXPECT_EQ(frames.element(0).member("sandbox"), "allow-scripts allow-forms allow-popups");
  for (const auto& tab : items(log.member("notes").member("tabs"))) {
    if (!tab.member("face").is_null()) {
      EXPECT_EQ(tab.member("state"), "ready") << tab;
    }
  }
  // The program made the document main.js makes, but for its key.
  const std::regex key(R"(key: "[0-9a-f]{32}")");
  const std::string made = std::regex_replace(str(frames.element(0).member("srcdoc")), key, "key: K");
  const std::string again = std::regex_replace(str(log.member("notes").member("afterReload").member("firstSrcdoc")), key, "key: K");
  EXPECT_NE(made.find("key: K"), std::string::npos) << made;
  EXPECT_EQ(made, again);
  EXPECT_TRUE(log.member("notes").member("framesPlacedEmpty").is_null()) << log.member("notes");
}

// Reload pressed twice in a row, while the faces after the first still
// load: one tab and one frame per face, as after a single reload.
TEST_F(ZuNetShellPage, ReloadPressedTwiceLoadsTheFacesOnce) {
  Value log = run("scenario=reloads");
  const Value& after = log.member("notes").member("afterReloads");
  EXPECT_EQ(after.member("tabs"), parse(R"(["a","slow"])")) << after;
  EXPECT_EQ(after.member("frames"), parse(R"(["a","slow"])")) << after;
}

TEST_F(ZuNetShellPage, FaceParameterChoosesTheFirstFace) {
  Value log = run("scenario=tabs&face=b");
  // The drive clicks b then a; the first open is in the calls.
  EXPECT_EQ(log.member("notes").member("tabs").element(1).member("on"), false);
  auto files = calls_of(log, "face_file");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0].member("face"), "b");
  Value missing = run("scenario=tabs&face=nope");
  auto first = calls_of(missing, "face_file");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].member("face"), "a");
}

TEST_F(ZuNetShellPage, FaceWithoutIndexShowsItsError) {
  Value log = run("scenario=noindex");
  const Value& tab = log.member("notes").member("tabs").element(0);
  EXPECT_EQ(tab.member("state"), "error");
  EXPECT_TRUE(is_timed(str(tab.member("title")), "error in ", ": z: no index.html")) << tab.member("title");
  const Value& frame = log.member("notes").member("frames").element(0);
  EXPECT_EQ(frame.member("text"), "z: no index.html");
  EXPECT_NE(str(frame.member("srcdoc")).find("color:#c33"), std::string::npos);
  EXPECT_EQ(frame.member("sandbox"), "");  // no script at all
}

TEST_F(ZuNetShellPage, FailedFaceListIsShown) {
  Value log = run("scenario=facesfail");
  EXPECT_EQ(log.member("notes").member("errors"), parse(R"(["faces.toml: boom"])"));
  EXPECT_EQ(log.member("notes").member("tabs").size(), 2u);
}

TEST_F(ZuNetShellPage, ShellAsAFaceIsTheNestedNote) {
  Value log = run("scenario=nested");
  // The frame cannot be read from outside; a probe in its page reported its text.
  auto face_cmds = calls_of(log, "face_cmd");
  ASSERT_EQ(face_cmds.size(), 1u) << log.member("calls");
  EXPECT_EQ(face_cmds[0].member("face"), "shell");
  EXPECT_EQ(face_cmds[0].member("cmd"), "seen");
  const std::string text = str(face_cmds[0].member("args").member("text"));
  EXPECT_NE(text.find("This is the app itself"), std::string::npos) << text;
  EXPECT_NE(text.find("The zu-net app is already open around this tab. Pick another tab above."), std::string::npos);
  EXPECT_EQ(text.find("Sign in"), std::string::npos);
  // The nested shell asked for nothing: one faces call, the outer shell's.
  EXPECT_EQ(calls_of(log, "faces").size(), 1u);
  EXPECT_EQ(calls_of(log, "join_state").size(), 1u);
  EXPECT_EQ(calls_of(log, "shots").size(), 1u);
}

// What one face reported through its own "report" command.
Value report_of(const Value& log, const std::string& face) {
  for (const auto& c : items(log.member("calls"))) {
    const Value& args = c.member("args");
    if (c.member("cmd") == Value("face_cmd") && args.member("cmd") == Value("report") && args.member("face") == face) {
      return args.member("args");
    }
  }
  return Value();
}

TEST_F(ZuNetShellPage, AFaceReachesOnlyItsOwnCommandsAndFiles) {
  Value log = run("scenario=hostile", 120000);
  EXPECT_EQ(log.member("notes").member("shellStillHere"), true);

  // A face written against the bridge works as before.
  const Value good = report_of(log, "good");
  ASSERT_TRUE(good.is_object()) << log.member("calls");
  EXPECT_EQ(good.member("faces").member("ok").size(), 5u) << good;
  EXPECT_EQ(good.member("ownFile"), parse(R"({"ok":"good data"})"));
  EXPECT_EQ(good.member("missing"), parse(R"j({"error":"good/nope.txt: No such file or directory (os error 2)"})j"));
  EXPECT_EQ(good.member("cmd"), parse(R"({"ok":{"echoed":{"face":"good","cmd":"hello","args":{"x":1}}}})"));
  EXPECT_EQ(good.member("noArgs"), parse(R"({"ok":{"echoed":{"face":"good","cmd":"hello","args":{}}}})"));
  EXPECT_EQ(good.member("cell"), parse(R"({"ok":{"called":{"api":"a.b","op":"X","req":null}}})"));
  EXPECT_EQ(good.member("keys"), parse(R"(["core","event","face"])"));
  EXPECT_EQ(good.member("heard"), 7);

  // The hostile face: no way into the shell's page or another frame.
  const Value evil = report_of(log, "evil");
  ASSERT_TRUE(evil.is_object()) << log.member("calls");
  for (const char* key : {"parentBridge", "parentDocument", "victimDocument"}) {
    EXPECT_EQ(evil.member(key), parse(R"({"error":"SecurityError"})")) << key;
  }
  EXPECT_NE(evil.member("navigateTop"), parse(R"({"ok":"navigated"})"));
  // The shell's window answers nothing; the shim's channel alone is heard.
  EXPECT_EQ(evil.member("windowFaces"), "no answer");
  // Another face's name is replaced by its own, through the shim or not.
  const std::string own_file_error = "evil/secret.txt: No such file or directory (os error 2)";
  EXPECT_EQ(evil.member("otherFile"), parse(R"({"error":")" + own_file_error + R"("})"));
  EXPECT_EQ(evil.member("rawOtherFile").member("value"), own_file_error);
  EXPECT_EQ(evil.member("otherCmd").member("ok").member("echoed").member("face"), "evil");
  EXPECT_EQ(evil.member("rawOtherCmd").member("value").member("echoed").member("face"), "evil");
  // The shell's own commands are refused, with a clear text.
  for (const char* cmd : {"quit", "share", "join_start", "shoot", "shots", "join_state", "join_poll", "7"}) {
    const Value& answer = evil.member(cmd);
    EXPECT_EQ(answer.member("zu"), "answer") << cmd << " " << answer;
    EXPECT_EQ(answer.member("ok"), false) << cmd;
    EXPECT_EQ(answer.member("value"), Value(std::string(cmd) +
                                            " is not open to faces: a face may send only faces, face_file, "
                                            "face_cmd, cell_call"))
        << cmd;
  }
  // Through the shim, a name that is not a shell command is the face's own command.
  EXPECT_EQ(evil.member("viaShim").member("ok").member("echoed"), parse(R"({"face":"evil","cmd":"quit","args":{}})"));

  // The host saw none of the shell's own commands from a face, nor any read of the victim's files.
  for (const char* cmd : {"quit", "share", "join_start", "shoot", "join_poll"}) {
    EXPECT_TRUE(calls_of(log, cmd).empty()) << cmd;
  }
  EXPECT_EQ(calls_of(log, "shots").size(), 1u);
  EXPECT_EQ(calls_of(log, "join_state").size(), 1u);
  for (const auto& args : calls_of(log, "face_file")) {
    if (args.member("path") == Value("secret.txt")) {
      EXPECT_EQ(args.member("face"), "evil") << args;
    }
  }
  for (const auto& args : calls_of(log, "face_cmd")) {
    if (args.member("cmd") == Value("steal")) {
      EXPECT_EQ(args.member("face"), "evil") << args;
    }
  }
  // Answers forged by another frame never reach a face.
  EXPECT_EQ(report_of(log, "victim").member("slow"),
            parse(R"({"ok":{"echoed":{"face":"victim","cmd":"slow","args":{}}}})"));

  // Pages shown by address, of this page's origin or another, get no answer and no bridge.
  EXPECT_EQ(calls_of(log, "faces").size(), 2u);  // the shell's and the good face's
  const Value& frames = log.member("notes").member("frames");
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames.element(3).member("sandbox"), "allow-scripts allow-forms allow-popups");
  EXPECT_EQ(frames.element(4).member("sandbox"),
            "allow-scripts allow-same-origin allow-forms allow-popups allow-top-navigation-by-user-activation "
            "allow-downloads");
  std::map<std::string, Value> remote;
  for (const auto& target : server_->targets()) {
    if (!target.starts_with("/report?r=")) continue;
    Value r = parse(percent_decode(target.substr(10)));
    remote[str(r.member("who"))] = r;
  }
  for (const char* who : {"same", "other"}) {
    ASSERT_EQ(remote.count(who), 1u) << who;
    const Value& r = remote[who];
    EXPECT_EQ(r.member("ownBridge"), "undefined") << who;
    EXPECT_EQ(r.member("parentBridge"), parse(R"({"error":"SecurityError"})")) << who;
    EXPECT_EQ(r.member("parentDocument"), parse(R"({"error":"SecurityError"})")) << who;
    EXPECT_EQ(r.member("answer"), "no answer") << who;
  }
}

// In "shotshang" face a's frame never settles: it does not hold the walk,
// which pictures every face and quits all the same.
TEST_F(ZuNetShellPage, ScreenshotWalkVisitsEveryFaceThenQuits) {
  struct Case {
    const char* scenario;
    int virtual_ms;
    std::vector<std::string> order;
  };
  for (const Case& c : {Case{"shots", 120000, {"shoot a", "shoot b.x/y", "quit"}},
                        Case{"shotshang", 200000, {"shoot a", "shoot b", "quit"}}}) {
    Value log = run(std::string("scenario=") + c.scenario, c.virtual_ms);
    std::vector<std::string> order;
    for (const auto& call : items(log.member("calls"))) {
      const std::string cmd = str(call.member("cmd"));
      if (cmd == "shoot") order.push_back("shoot " + str(call.member("args").member("name")));
      if (cmd == "quit") order.push_back("quit");
    }
    EXPECT_EQ(order, c.order) << c.scenario;
  }
}

TEST_F(ZuNetShellPage, FaceListIsAskedWithShots) {
  Value log = run("scenario=slowshots");
  const Value& before = log.member("notes").member("callsBeforeShotsAnswer");
  const auto& asked = items(before);
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), Value("faces")) != asked.end()) << before;
  EXPECT_EQ(calls_of(log, "faces").size(), 1u);
  EXPECT_EQ(log.member("notes").member("tabs").element(0).member("state"), "ready");
}

TEST_F(ZuNetShellPage, JoinWaitsForTheFirstFaceButNotForOneThatHangs) {
  // Times from the start of the page's wait, not of the page: a loaded
  // machine stretches the page's own start-up, which the wait does not
  // include. The join state is asked for once the first face is ready or
  // the wait's second is up, whichever comes first, and no sooner.
  constexpr double kWaitMs = 1000;
  const auto since_wait = [](const Value& log, const Value& at) {
    return at.as_double() - log.member("notes").member("waitFrom").as_double();
  };

  // "joinfirst": the face is ready after 300 ms of the wait, or later on a
  // loaded machine (its frame is built and loaded in real time).
  {
    Value log = run("scenario=joinfirst");
    const Value& at = log.member("notes").member("atJoinState");
    const double asked = since_wait(log, at.member("ms"));
    const Value& ready_at = log.member("notes").member("firstReady");
    ASSERT_TRUE(ready_at.is_number()) << log;
    const double ready = since_wait(log, ready_at);
    EXPECT_GE(asked, 300);
    if (ready < kWaitMs) {
      // Asked as soon as the face was ready, not at the end of the wait.
      EXPECT_EQ(at.member("firstFace"), Value("ready")) << at;
      EXPECT_GE(asked, ready);
      EXPECT_LT(asked - ready, 300) << "ready at " << ready << " ms";
    } else {
      EXPECT_GE(asked, kWaitMs) << "ready at " << ready << " ms";
      EXPECT_LT(asked, 3 * kWaitMs) << "ready at " << ready << " ms";
    }
    EXPECT_EQ(calls_of(log, "join_state").size(), 1u);
  }

  // "joinhang": the face's page never comes; the wait ends after its second.
  {
    Value log = run("scenario=joinhang");
    const Value& at = log.member("notes").member("atJoinState");
    const double asked = since_wait(log, at.member("ms"));
    EXPECT_EQ(at.member("firstFace"), Value("loading")) << at;
    EXPECT_GE(asked, kWaitMs);
    EXPECT_LT(asked, 3 * kWaitMs);
    EXPECT_EQ(calls_of(log, "join_state").size(), 1u);
  }
}

TEST_F(ZuNetShellPage, JoinBarPollsUntilJoined) {
  Value log = run("scenario=join", 120000);
  auto starts = calls_of(log, "join_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], parse(R"({"invite":"https://gate.test/i/Ab_1"})"));
  EXPECT_EQ(log.member("notes").member("polls"), 3);
  EXPECT_EQ(log.member("notes").member("message before poll 0"),
            "Finish signing in in your browser. This updates by itself.");
  EXPECT_EQ(log.member("notes").member("message before poll 1"), "network down. Still trying.");
  EXPECT_EQ(log.member("notes").member("joinLater").member("msg"), "desk-7 is on zu-net now.");
  EXPECT_EQ(log.member("notes").member("joinLater").member("hidden"), true);
}

TEST_F(ZuNetShellPage, JoinStartErrorIsShownAndTheButtonComesBack) {
  Value log = run("scenario=joinfail");
  EXPECT_EQ(calls_of(log, "join_start")[0], parse(R"({"invite":"bad?"})"));
  EXPECT_EQ(log.member("notes").member("join").member("msg"), "that invite link is not one of ours");
  EXPECT_EQ(log.member("notes").member("join").member("buttonDisabled"), false);
  EXPECT_TRUE(calls_of(log, "join_poll").empty());
}

TEST_F(ZuNetShellPage, JoinGivesUpAfterFifteenMinutes) {
  Value log = run("scenario=join15", 1100000);
  EXPECT_EQ(calls_of(log, "join_start")[0], parse(R"({"invite":null})"));  // empty input: null
  const int polls = static_cast<int>(log.member("notes").member("polls").as_double());
  EXPECT_GE(polls, 295);
  EXPECT_LE(polls, 300);
  EXPECT_EQ(log.member("notes").member("joinLater").member("msg"), "No sign-in came through in 15 minutes. Try again.");
  EXPECT_EQ(log.member("notes").member("joinLater").member("buttonDisabled"), false);
  EXPECT_EQ(log.member("notes").member("joinLater").member("hidden"), false);
}

// The 15 minutes are the page's own time: a computer clock set ahead does
// not end the polling at once, one set back does not make it go on.
TEST_F(ZuNetShellPage, JoinPollsFifteenMinutesWhateverTheClockSays) {
  struct Case {
    std::string scenario;
    int virtual_ms;
    int fewest_polls;
    int most_polls;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"joinahead", 120000, 2, 2, "desk-7 is on zu-net now."},
      {"joinback", 1100000, 295, 300, "No sign-in came through in 15 minutes. Try again."},
  };
  for (const Case& c : cases) {
    Value log = run("scenario=" + c.scenario, c.virtual_ms);
    const Value& polls = log.member("notes").member("polls");
    const int count = polls.is_number() ? static_cast<int>(polls.as_double()) : 0;
    EXPECT_GE(count, c.fewest_polls) << c.scenario;
    EXPECT_LE(count, c.most_polls) << c.scenario;
    EXPECT_EQ(log.member("notes").member("joinLater").member("msg"), c.message) << c.scenario;
  }
}

TEST_F(ZuNetShellPage, JoinWithoutNodeTellsWhereToGetZu) {
  Value log = run("scenario=joinnonode");
  EXPECT_EQ(log.member("notes").member("join").member("hidden"), false);
  EXPECT_EQ(log.member("notes").member("join").member("msg"),
            "zu is not installed on this computer (zu-iam: No such file or directory (os error 2)). Install zu from "
            "gate.zu.example/apps, then open this app again.");
  EXPECT_EQ(log.member("notes").member("join").member("inputHidden"), true);
  EXPECT_EQ(log.member("notes").member("join").member("buttonHidden"), true);
}

// zu is there but its key is not readable: the page does not send the user
// to install zu, which would not help; the cause says what to do.
TEST_F(ZuNetShellPage, JoinWithABrokenKeyDoesNotSayInstallZu) {
  Value log = run("scenario=joinbadkey");
  EXPECT_EQ(log.member("notes").member("join").member("msg"),
            "zu-iam whoami gave no node key: Error: loading ZU identity\n\nCaused by:\n    corrupt key file \xE2\x80\x94 "
            "delete /home/u/.local/share/zu/identity/node.key and restart.");
  EXPECT_EQ(log.member("notes").member("join").member("inputHidden"), true);
  EXPECT_EQ(log.member("notes").member("join").member("buttonHidden"), true);
}

TEST_F(ZuNetShellPage, JoinedComputerShowsNoBar) {
  Value log = run("scenario=joined");
  EXPECT_EQ(log.member("notes").member("join").member("hidden"), true);
}

}  // namespace
