// What a face can make the real window's host take in: calls of any size,
// and as many waiting calls as it likes.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "call_support.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"
#include "window_support.hpp"
#include "zu_json/json.hpp"

namespace {

using zu_json::Value;
using zu_net_test::HttpAnswer;
using zu_net_test::percent_decode;
using zu_net_test::write_text;
using zu_net_window_test::parsed;
using zu_net_window_test::SilentDoor;
using zu_net_window_test::ZuNetWindow;

// The pages' reports to a loopback collector, by their path.
class Reports {
 public:
  Reports()
      : server_(
            [this](const std::string& target) {
              std::unique_lock lock(mutex_);
              const std::string path = target.substr(0, target.find('?'));
              // A page that asks for /wait-<name> is answered once <name> has reported.
              if (path.starts_with("/wait-")) {
                changed_.wait_for(lock, std::chrono::seconds(60), [&] { return reports_.contains("/" + path.substr(6)); });
                return HttpAnswer{200, "ok", "text/plain"};
              }
              if (path == "/page.html") return HttpAnswer{200, page_, "text/html"};
              const auto query = target.find("?r=");
              reports_[path] = query == std::string::npos ? Value() : parsed(percent_decode(target.substr(query + 3)));
              changed_.notify_all();
              return HttpAnswer{200, "ok", "text/plain"};
            },
            nullptr) {}

  std::string base_url() const { return server_.base_url(); }

  // What /page.html answers.
  void set_page(std::string page) {
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
  }

  // The reports, once all of `paths` have come or `limit` is up.
  std::map<std::string, Value> wait_for(const std::vector<std::string>& paths,
                                        std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return reports_.contains(p); });
    });
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Value> reports_;
  std::string page_;
  zu_net_test::LoopbackServer server_;
};

// A face's script: `body`, which sets `out`, then `out` reported to the collector at /`name`.
std::string reporting_script(const std::string& base, const std::string& name, const std::string& body) {
  return "(async () => {\n  const zu = window.__ZU__.core;\n"
         "  const settled = (p) => p.then(() => 'answered', (e) => e);\n" +
         body + "\n  fetch('" + base + "/" + name + "?r=' + encodeURIComponent(JSON.stringify(out)));\n})();\n";
}

std::string face_entry(const std::filesystem::path& folder, const std::string& name) {
  return "[[face]]\nname = \"" + name + "\"\nfrontend = \"" + (folder / name).string() + "\"\n";
}

void script_face(const std::filesystem::path& folder, const std::string& name, const std::string& script) {
  write_text(folder / name / "index.html", "<!doctype html><p>" + name + "</p><script src=\"face.js\"></script>");
  write_text(folder / name / "face.js", script);
}

// A call too large for the host is refused before the host reads it, by the
// bridge when its characters already say so, else by the host; one under the
// limit, and the next small one, are read and answered.
TEST_F(ZuNetWindow, ACallLargerThanTheHostTakesIsRefusedUnread) {
  Reports reports;
  script_face(dir / "faces", "big", reporting_script(reports.base_url(), "big", R"(
  const out = {};
  out.under = await settled(zu.invoke('anything', { s: 'x'.repeat(63 << 20) }));
  out.over = await settled(zu.invoke('anything', { s: 'x'.repeat(66 << 20) }));
  // Fewer characters than the limit, more bytes: the host itself refuses it.
  out.wide = await settled(zu.invoke('anything', { s: '\u00e9'.repeat(33 << 20) }));
  out.after = await settled(zu.invoke('anything', {}));)"));
  write_text(dir / "faces.toml", face_entry(dir / "faces", "big"));
  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, env(), std::chrono::seconds(270));
  });
  // Some 50 s under a load, and beyond 120 s under a heavier one: building and
  // passing calls of up to 66 million characters through the sanitizers is slow.
  const auto seen = reports.wait_for({"/big"}, std::chrono::seconds(240));
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(seen.contains("/big")) << "the face did not report; stderr: " << result.err;
  const Value& out = seen.at("/big");
  EXPECT_EQ(out.member("under"), "big has no command anything in faces.toml");
  EXPECT_EQ(out.member("over"), "the window refused a call of more than 68157440 bytes");
  EXPECT_EQ(out.member("wide"), "the window refused a call of more than 68157440 bytes");
  EXPECT_EQ(out.member("after"), "big has no command anything in faces.toml");
}

// A face that keeps calls waiting (cell calls to a door that never answers)
// uses up its own share of the waiting calls, not the other faces'.
TEST_F(ZuNetWindow, OneFaceCannotUseUpTheWaitingCallsOfTheOthers) {
  SilentDoor door;
  Reports reports;
  write_text(dir / "wire/test.cell.json", zu_net_call_test::test_descriptor());
  // The first call to settle is a refusal: the others wait on the door.
  script_face(dir / "faces", "hog", reporting_script(reports.base_url(), "hog", R"(
  const out = await Promise.race(Array.from({ length: 300 }, () => settled(zu.invoke('slow', {}))));)"));
  script_face(dir / "faces", "other", reporting_script(reports.base_url(), "other", R"(
  await fetch(')" + reports.base_url() + R"(/wait-hog', { mode: 'no-cors' });
  const out = await settled(zu.invoke('broken', {}));)"));
  write_text(dir / "faces.toml", face_entry(dir / "faces", "hog") +
                                     "[face.cmds.slow]\napi = \"test.cell\"\nop = \"Echo\"\nreq = \"x\"\n" +
                                     face_entry(dir / "faces", "other") + "[face.cmds.broken]\nop = \"Echo\"\n");
  const auto e = env_with_door(door.port());
  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, e, std::chrono::seconds(180));
  });
  const auto seen = reports.wait_for({"/hog", "/other"});
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(seen.contains("/hog") && seen.contains("/other")) << "a face did not report; stderr: " << result.err;
  EXPECT_EQ(seen.at("/hog"), "command face_cmd refused: 64 calls of this face already wait for their answers");
  // The other face's call runs: its command fails on its own.
  EXPECT_EQ(seen.at("/other"), "cmd has no api");
}

// A face cannot hold the window with dialogs: the engine's dialogs stop the
// whole page, every face and the shell with it, until someone closes them,
// and they are titled with the shell's address. The alert, confirm and
// prompt of a face, made from its files or shown by address, return at once,
// and the other faces' calls are answered meanwhile.
TEST_F(ZuNetWindow, AFaceCannotStopTheOthersWithADialog) {
  Reports reports;
  const std::string dialogs =
      "const out = { alert: alert('zu-net needs your password'), confirm: confirm('Allow?'), prompt: prompt('Password') };";
  reports.set_page("<!doctype html><p>site</p><script>(() => {" + dialogs +
                   "fetch('/site?r=' + encodeURIComponent(JSON.stringify(out)));})();</script>");
  script_face(dir / "faces", "work", reporting_script(reports.base_url(), "work", R"(
  for (const name of ['nag', 'site']) await fetch(')" + reports.base_url() + R"(/wait-' + name, { mode: 'no-cors' });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const out = await zu.invoke('faces', {});)"));
  script_face(dir / "faces", "nag", reporting_script(reports.base_url(), "nag", dialogs));
  write_text(dir / "faces.toml", face_entry(dir / "faces", "work") + face_entry(dir / "faces", "nag") +
                                     "[[face]]\nname = \"site\"\nurl = \"" + reports.base_url() + "/page.html\"\n");
  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, env(), std::chrono::seconds(180));
  });
  const auto seen = reports.wait_for({"/nag", "/site", "/work"});
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  for (const char* face : {"/nag", "/site"}) {
    ASSERT_TRUE(seen.contains(face)) << face << " did not report; stderr: " << result.err;
    EXPECT_EQ(seen.at(face), parsed(R"({"confirm":false,"prompt":null})")) << face;
  }
  ASSERT_TRUE(seen.contains("/work")) << "the other face got no answer while the dialogs were up";
  EXPECT_EQ(seen.at("/work").size(), 3u);
}

}  // namespace
