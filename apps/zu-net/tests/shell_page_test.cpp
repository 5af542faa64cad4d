// The shell page (frontend/index.html + main.js) in headless Chromium, with a
// fake bridge in place of the window's (tests/shell/fake_bridge.js). Each
// scenario is one page load; the fake bridge writes what it saw as JSON into
// the page, which is read back from Chromium's DOM dump.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "loopback_server.hpp"
#include "test_support.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zu_net_test::HttpAnswer;

std::string content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

HttpAnswer serve(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  const fs::path frontend = zu_net_test::repo_dir() / "frontend";
  if (path == "/index.html") {
    std::string page = zu_net_test::read_text(frontend / "index.html");
    page.insert(page.find("<head>") + 6, "\n<script src=\"/test/fake_bridge.js\"></script>");
    return HttpAnswer{200, page, "text/html"};
  }
  if (path == "/test/fake_bridge.js") {
    return HttpAnswer{200, zu_net_test::read_text(zu_net_test::source_dir() / "tests/shell/fake_bridge.js"),
                      "text/javascript"};
  }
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
  json run(const std::string& query, int virtual_ms = 90000) {
    zu_testing::TempDir profile;
    const std::string url = server_->base_url() + "/index.html?" + query;
    auto result = zu_net_test::run_program(
        {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
         "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=" + std::to_string(virtual_ms),
         "--dump-dom", url},
        {}, std::chrono::seconds(120));
    EXPECT_EQ(result.status, 0) << result.err;
    const auto open = result.out.find("<pre id=\"zu-test-log\"");
    const auto start = open == std::string::npos ? open : result.out.find('>', open);
    const auto end = start == std::string::npos ? start : result.out.find("</pre>", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no log in the page: " << result.out.substr(0, 2000) << "\n" << result.err;
      return json::object();
    }
    const std::string text = result.out.substr(start + 1, end - start - 1);
    auto log = json::parse(unescape_html(text), nullptr, false);
    EXPECT_FALSE(log.is_discarded()) << text;
    EXPECT_EQ(log["notes"]["done"], true) << "the scenario did not finish: " << log.dump();
    return log;
  }

  static std::vector<json> calls_of(const json& log, const std::string& cmd) {
    std::vector<json> out;
    for (const auto& c : log["calls"]) {
      if (c["cmd"] == cmd) out.push_back(c["args"]);
    }
    return out;
  }

  static zu_net_test::LoopbackServer* server_;
};

zu_net_test::LoopbackServer* ZuNetShellPage::server_ = nullptr;

TEST_F(ZuNetShellPage, TabsAndFaceAssemblyWithTheShim) {
  json log = run("scenario=tabs");
  const json& tabs = log["notes"]["tabs"];
  ASSERT_EQ(tabs.size(), 4u) << tabs.dump();
  EXPECT_EQ(tabs[0]["face"], "a");
  EXPECT_EQ(tabs[0]["text"], "A");
  EXPECT_EQ(tabs[1]["face"], "b");
  EXPECT_EQ(tabs[1]["text"], "b");  // no title: the name
  EXPECT_EQ(tabs[2]["id"], "reload");
  EXPECT_EQ(tabs[3]["id"], "share");
  EXPECT_EQ(tabs[0]["on"], true);
  EXPECT_EQ(tabs[1]["on"], false);
  for (int i : {0, 1}) {
    EXPECT_EQ(tabs[i]["state"], "ready");
    EXPECT_TRUE(is_timed(tabs[i]["title"], "ready in ", "")) << tabs[i]["title"];
  }

  // The face's own calls go up as face commands; the shell's own pass unchanged.
  auto face_cmds = calls_of(log, "face_cmd");
  ASSERT_EQ(face_cmds.size(), 8u) << log["calls"].dump();  // face a ran twice: once more after the reload
  EXPECT_EQ(face_cmds[0], json({{"face", "a"}, {"cmd", "second"}, {"args", json::object()}}));
  EXPECT_EQ(face_cmds[1], json({{"face", "a"}, {"cmd", "hello"}, {"args", {{"x", 1}}}}));
  EXPECT_EQ(face_cmds[2], json({{"face", "a"}, {"cmd", "noargs"}, {"args", json::object()}}));
  // The module script ran to its end although its text holds a closing tag.
  EXPECT_EQ(face_cmds[3], json({{"face", "a"}, {"cmd", "ran"}, {"args", {{"tail", 26}}}}));

  // Only relative files are fetched; the absolute ones stay as they are.
  std::vector<std::string> fetched;
  auto files = calls_of(log, "face_file");
  ASSERT_EQ(files.size(), 12u);
  files.resize(6);  // before the reload
  for (const auto& args : files) fetched.push_back(args["face"].get<std::string>() + ":" + args["path"].get<std::string>());
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"a:index.html", "a:js/app.js", "a:second.js", "a:style.css",
                                               "b:b.js", "b:index.html"}));

  const json& frames = log["notes"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  const std::string doc = frames[0]["srcdoc"];
  EXPECT_NE(doc.find("<style>h1 { color: rgb(1, 2, 3); }</style>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<link rel=\"stylesheet\" href=\"https://cdn.test/remote.css\">"), std::string::npos);
  EXPECT_NE(doc.find("<script src=\"https://cdn.test/lib.js\"></script>"), std::string::npos);
  EXPECT_NE(doc.find("<script src=\"/abs.js\"></script>"), std::string::npos);
  EXPECT_NE(doc.find("<script type=\"module\">const closing = \"<\\/script><b>"), std::string::npos) << doc;
  const auto shim = doc.find("window.parent[");
  ASSERT_NE(shim, std::string::npos);
  EXPECT_LT(shim, doc.find("const closing"));
  EXPECT_EQ(doc.find("window.parent[", shim + 1), std::string::npos);  // one shim only
  EXPECT_EQ(frames[0]["h1color"], "rgb(1, 2, 3)");
  EXPECT_EQ(frames[0]["hidden"], false);
  EXPECT_EQ(frames[1]["hidden"], true);

  // Switching tabs does not reload: the tooltip keeps its time.
  EXPECT_EQ(log["notes"]["afterSwitch"], tabs[0]["title"]);
  EXPECT_EQ(log["notes"]["afterReload"]["frames"], 2);
  EXPECT_EQ(log["notes"]["afterReload"]["tabs"], json::parse(R"([["a",true],["b",false]])"));
  EXPECT_EQ(calls_of(log, "faces").size(), 2u + 2u);  // reloaded: the shell's and face a's again
}

TEST_F(ZuNetShellPage, FaceParameterChoosesTheFirstFace) {
  json log = run("scenario=tabs&face=b");
  EXPECT_EQ(log["notes"]["tabs"][1]["on"], false);  // the drive clicks b then a; the first open is in the calls
  auto files = calls_of(log, "face_file");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0]["face"], "b");
  json missing = run("scenario=tabs&face=nope");
  auto first = calls_of(missing, "face_file");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["face"], "a");
}

TEST_F(ZuNetShellPage, FaceWithoutIndexShowsItsError) {
  json log = run("scenario=noindex");
  const json& tab = log["notes"]["tabs"][0];
  EXPECT_EQ(tab["state"], "error");
  EXPECT_TRUE(is_timed(tab["title"], "error in ", ": z: no index.html")) << tab["title"];
  const json& frame = log["notes"]["frames"][0];
  EXPECT_EQ(frame["text"], "z: no index.html");
  EXPECT_NE(frame["srcdoc"].get<std::string>().find("color:#c33"), std::string::npos);
}

TEST_F(ZuNetShellPage, FailedFaceListIsShown) {
  json log = run("scenario=facesfail");
  EXPECT_EQ(log["notes"]["errors"], json::array({"faces.toml: boom"}));
  EXPECT_EQ(log["notes"]["tabs"].size(), 2u);
}

TEST_F(ZuNetShellPage, ShellAsAFaceIsTheNestedNote) {
  json log = run("scenario=nested");
  const json& frame = log["notes"]["frames"][0];
  const std::string text = frame["text"];
  EXPECT_NE(text.find("This is the app itself"), std::string::npos) << text;
  EXPECT_NE(text.find("The zu-net app is already open around this tab. Pick another tab above."), std::string::npos);
  EXPECT_EQ(text.find("Sign in"), std::string::npos);
  // The nested shell asked for nothing: one faces call, the outer shell's.
  EXPECT_EQ(calls_of(log, "faces").size(), 1u);
  EXPECT_EQ(calls_of(log, "join_state").size(), 1u);
}

TEST_F(ZuNetShellPage, ScreenshotWalkVisitsEveryFaceThenQuits) {
  json log = run("scenario=shots", 120000);
  std::vector<std::string> order;
  for (const auto& c : log["calls"]) {
    const std::string cmd = c["cmd"];
    if (cmd == "shoot") order.push_back("shoot " + c["args"]["name"].get<std::string>());
    if (cmd == "quit") order.push_back("quit");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"shoot a", "shoot b.x/y", "quit"}));
}

TEST_F(ZuNetShellPage, JoinBarPollsUntilJoined) {
  json log = run("scenario=join", 120000);
  auto starts = calls_of(log, "join_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], json({{"invite", "https://gate.test/i/Ab_1"}}));
  EXPECT_EQ(log["notes"]["polls"], 3);
  EXPECT_EQ(log["notes"]["message before poll 0"], "Finish signing in in your browser. This updates by itself.");
  EXPECT_EQ(log["notes"]["message before poll 1"], "network down. Still trying.");
  EXPECT_EQ(log["notes"]["joinLater"]["msg"], "desk-7 is on zu-net now.");
  EXPECT_EQ(log["notes"]["joinLater"]["hidden"], true);
}

TEST_F(ZuNetShellPage, JoinStartErrorIsShownAndTheButtonComesBack) {
  json log = run("scenario=joinfail");
  EXPECT_EQ(calls_of(log, "join_start")[0], json({{"invite", "bad?"}}));
  EXPECT_EQ(log["notes"]["join"]["msg"], "that invite link is not one of ours");
  EXPECT_EQ(log["notes"]["join"]["buttonDisabled"], false);
  EXPECT_TRUE(calls_of(log, "join_poll").empty());
}

TEST_F(ZuNetShellPage, JoinGivesUpAfterFifteenMinutes) {
  json log = run("scenario=join15", 1100000);
  EXPECT_EQ(calls_of(log, "join_start")[0], json({{"invite", nullptr}}));  // empty input: null
  const int polls = log["notes"]["polls"];
  EXPECT_GE(polls, 295);
  EXPECT_LE(polls, 300);
  EXPECT_EQ(log["notes"]["joinLater"]["msg"], "No sign-in came through in 15 minutes. Try again.");
  EXPECT_EQ(log["notes"]["joinLater"]["buttonDisabled"], false);
  EXPECT_EQ(log["notes"]["joinLater"]["hidden"], false);
}

TEST_F(ZuNetShellPage, JoinWithoutNodeTellsWhereToGetZu) {
  json log = run("scenario=joinnonode");
  EXPECT_EQ(log["notes"]["join"]["hidden"], false);
  EXPECT_EQ(log["notes"]["join"]["msg"],
            "zu is not installed on this computer (zu-iam: No such file or directory (os error 2)). Install zu from "
            "gate.zu.example/apps, then open this app again.");
  EXPECT_EQ(log["notes"]["join"]["inputHidden"], true);
  EXPECT_EQ(log["notes"]["join"]["buttonHidden"], true);
}

TEST_F(ZuNetShellPage, JoinedComputerShowsNoBar) {
  json log = run("scenario=joined");
  EXPECT_EQ(log["notes"]["join"]["hidden"], true);
}

}  // namespace
