// The real program with its real window, under a private X server.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "call_support.hpp"
#include "loopback_server.hpp"
#include "png_read.hpp"
#include "test_support.hpp"
#include "window_support.hpp"
#include "x_window.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/processes.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zu_json::Value;
using zu_net_test::HttpAnswer;
using zu_net_test::percent_decode;
using zu_net_test::write_text;
using zu_net_window_test::parsed;
using zu_net_window_test::SilentDoor;
using zu_net_window_test::ZuNetWindow;

// A face whose page is one colour with a heading, to tell the pictures apart.
void colour_face(const fs::path& folder, const std::string& name, const std::string& colour) {
  write_text(folder / "index.html", "<!doctype html><html><head><link rel=\"stylesheet\" href=\"face.css\"></head>"
                                    "<body><h1>" + name + "</h1><script src=\"face.js\"></script></body></html>");
  write_text(folder / "face.css", "html,body{height:100%;margin:0} body{background:" + colour +
                                      ";color:#fff;font:48px sans-serif} h1{margin:0;padding:40px}");
  write_text(folder / "face.js", "document.title = '" + name + "';");
}

TEST_F(ZuNetWindow, ScreenshotRunWritesOnePicturePerFaceAndQuits) {
  colour_face(dir / "faces/red", "red", "#c0392b");
  colour_face(dir / "faces/blue", "blue", "#2050d0");
  write_text(dir / "faces.toml", "[[face]]\nname = \"red\"\nfrontend = \"" + (dir / "faces/red").string() +
                                     "\"\n[[face]]\nname = \"blue.v2\"\nfrontend = \"" + (dir / "faces/blue").string() +
                                     "\"\n");
  const fs::path shots = dir / "shots/new";
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--shots", shots.string()},
                                      env(), std::chrono::seconds(240));
  ASSERT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;

  struct Expect {
    const char* file;
    bool reddish;
  };
  for (const Expect& e : {Expect{"red.png", true}, Expect{"blue_v2.png", false}}) {
    std::string error;
    auto pic = zu_net_test::read_png(shots / e.file, &error);
    ASSERT_TRUE(pic) << error;
    EXPECT_EQ(pic->width, 1100);
    EXPECT_EQ(pic->height, 860);
    std::set<std::uint32_t> colours;
    for (int y = 0; y < pic->height; y += 7) {
      for (int xx = 0; xx < pic->width; xx += 7) {
        const auto* p = pic->at(xx, y);
        colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
      }
    }
    EXPECT_GT(colours.size(), 8u) << e.file << " looks blank";
    // Inside the face's frame, below the tab bar: the face's own colour.
    const auto* p = pic->at(900, 700);
    const int red = p[0], blue = p[2];
    if (e.reddish) {
      EXPECT_GT(red, blue + 60) << e.file;
    } else {
      EXPECT_GT(blue, red + 60) << e.file;
    }
  }
}

// A relative XDG data or cache folder is no folder (the XDG rules say to
// ignore it): the page engine's and the graphics driver's files stay out of
// the folder the program was started in.
TEST_F(ZuNetWindow, RelativeXdgFoldersLeaveTheWorkingFolderAlone) {
  colour_face(dir / "faces/red", "red", "#c0392b");
  write_text(dir / "faces.toml", "[[face]]\nname = \"red\"\nfrontend = \"" + (dir / "faces/red").string() + "\"\n");
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    SCOPED_TRACE(variable);
    const fs::path cwd = dir / "cwd" / variable;
    fs::create_directories(cwd);
    auto e = env();
    e[variable] = "relative";
    const fs::path shots = dir / "shots" / variable;
    auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--shots", shots.string()}, e,
                                       std::chrono::seconds(240), cwd);
    ASSERT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(shots / "red.png"));
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(cwd)) made.push_back(entry.path().string());
    EXPECT_TRUE(made.empty()) << made.size() << " entries, the first " << made.front();
  }
}

// A link planted at a picture's name in the screenshot folder (by anyone who
// can write there) is replaced by the picture, never written through.
TEST_F(ZuNetWindow, AScreenshotRunWritesNothingThroughALink) {
  colour_face(dir / "faces/red", "red", "#c0392b");
  write_text(dir / "faces.toml", "[[face]]\nname = \"red\"\nfrontend = \"" + (dir / "faces/red").string() + "\"\n");
  write_text(dir / "victim.txt", "keep");
  const fs::path shots = dir / "shots";
  fs::create_directories(shots);
  fs::create_symlink(dir / "victim.txt", shots / "red.png");
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--shots", shots.string()},
                                      env(), std::chrono::seconds(240));
  ASSERT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string victim = zu_net_test::read_text(dir / "victim.txt");
  EXPECT_TRUE(victim == "keep") << "the linked file now holds " << victim.size() << " bytes";
  EXPECT_EQ(fs::symlink_status(shots / "red.png").type(), fs::file_type::regular);
  std::string error;
  auto pic = zu_net_test::read_png(shots / "red.png", &error);
  ASSERT_TRUE(pic) << error;
  EXPECT_EQ(pic->width, 1100);
}

// A picture that cannot be written (here a folder stands at its name) is
// named on standard error with the reason: the page's console, where the
// walk reports it, is seen by no one.
TEST_F(ZuNetWindow, AScreenshotRunSaysWhichPictureItCouldNotTake) {
  colour_face(dir / "faces/red", "red", "#c0392b");
  write_text(dir / "faces.toml", "[[face]]\nname = \"red\"\nfrontend = \"" + (dir / "faces/red").string() + "\"\n");
  const fs::path shots = dir / "shots";
  fs::create_directories(shots / "red.png");
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--shots", shots.string()},
                                      env(), std::chrono::seconds(240));
  ASSERT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("shoot red: " + (shots / "red.png").string() + ": "), std::string::npos) << run.err;
}

// Started with standard error closed, the display connection took its number:
// the line about the picture went to the display server and the run hung.
TEST_F(ZuNetWindow, AClosedStandardErrorIsNotTakenByTheDisplayConnection) {
  colour_face(dir / "faces/red", "red", "#c0392b");
  colour_face(dir / "faces/blue", "blue", "#2050d0");
  write_text(dir / "faces.toml", "[[face]]\nname = \"red\"\nfrontend = \"" + (dir / "faces/red").string() +
                                     "\"\n[[face]]\nname = \"blue\"\nfrontend = \"" + (dir / "faces/blue").string() +
                                     "\"\n");
  const fs::path shots = dir / "shots";
  fs::create_directories(shots / "red.png");
  // The shell closes standard error and then becomes zu-net.
  auto run = zu_testing::run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-", zu_net_test::zu_net_binary().string(),
                                      "--shots", shots.string()},
                                     env(), std::chrono::seconds(240));
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(fs::is_regular_file(shots / "blue.png"));
}

// A face shown by an address whose server takes the connection and never
// answers: its frame neither loads nor fails. The run still pictures every
// face and ends, rather than wait for that frame for ever.
TEST_F(ZuNetWindow, AScreenshotRunEndsWhenAFacesServerNeverAnswers) {
  SilentDoor door;
  colour_face(dir / "faces/red", "red", "#c0392b");
  write_text(dir / "faces.toml", "[[face]]\nname = \"silent\"\nurl = \"http://127.0.0.1:" +
                                     std::to_string(door.port()) + "/\"\n[[face]]\nname = \"red\"\nfrontend = \"" +
                                     (dir / "faces/red").string() + "\"\n");
  const fs::path shots = dir / "shots";
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--shots", shots.string()},
                                      env(), std::chrono::seconds(240));
  ASSERT_FALSE(run.timed_out) << "the screenshot run never ended: " << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* file : {"silent.png", "red.png"}) {
    std::string error;
    auto pic = zu_net_test::read_png(shots / file, &error);
    ASSERT_TRUE(pic) << file << ": " << error;
    EXPECT_EQ(pic->width, 1100) << file;
  }
}

// A face reaches the host through its shim and the shell, for its own
// commands and files only; nothing in it can use the shell's bridge, and a
// page shown by address gets no way to the host at all.
TEST_F(ZuNetWindow, BridgeAnswersThroughTheRealWindow) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  const std::string remote_page = R"(<!doctype html><html><body><p>elsewhere</p><script>
(async () => {
  const seen = {
    bridge: typeof window.__ZU__ !== 'undefined',
    handlers: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zu),
    parentBridge: (() => { try { return typeof window.parent.__ZU__ !== 'undefined'; } catch (e) { return false; } })(),
    parentDocument: (() => { try { return !!window.parent.document; } catch (e) { return false; } })(),
  };
  seen.answer = await new Promise((resolve) => {
    addEventListener('message', (e) => { if (e.source === parent && e.data && e.data.zu === 'answer') resolve(e.data); });
    parent.postMessage({ zu: 'call', id: 1, cmd: 'faces', args: {} }, '*');
    setTimeout(() => resolve('no answer'), 1500);
  });
  fetch('/remote-report?r=' + encodeURIComponent(JSON.stringify(seen)));
})();
</script></body></html>)";
  zu_net_test::LoopbackServer collector(
      [&](const std::string& target) {
        std::lock_guard lock(mutex);
        if (target.starts_with("/remote.html")) return HttpAnswer{200, remote_page, "text/html"};
        reports.push_back(target);
        changed.notify_all();
        return HttpAnswer{200, "ok", "text/plain"};
      },
      nullptr);

  write_text(dir / "faces/probe/index.html", "<!doctype html><p>probe</p><script src=\"probe.js\"></script>");
  write_text(dir / "faces/probe/data.txt", "face data ✓");
  write_text(dir / "faces/probe/probe.js", R"(
(async () => {
  const own = window.__ZU__;
  const results = {};
  const error = async (p) => { try { await p; return 'no error'; } catch (e) { return e; } };
  // Past the shim: straight on its channel (caught at its first use), and
  // by a plain message to the shell's window.
  let port = null;
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function (...args) {
    port = this;
    return post.apply(this, args);
  };
  const raw = (cmd) => new Promise((resolve) => {
    port.addEventListener('message', (e) => { if (e.data.id === 'raw') resolve(e.data.value); });
    post.call(port, { zu: 'call', id: 'raw', cmd, args: {} });
  });
  const windowRaw = (cmd) => new Promise((resolve) => {
    addEventListener('message', (e) => { if (e.data && e.data.id === 'window') resolve(e.data.value); });
    parent.postMessage({ zu: 'call', id: 'window', cmd, args: {} }, '*');
    setTimeout(() => resolve('no answer'), 1500);
  });
  results.parentBridge = (() => { try { return typeof window.parent.__ZU__; } catch (e) { return e.name; } })();
  results.faces = await own.core.invoke('faces', {});
  results.faceFile = await own.core.invoke('face_file', { face: 'probe', path: 'data.txt' });
  results.otherFace = await own.core.invoke('face_file', { face: 'remote', path: 'data.txt' });
  results.faceCmd = await error(own.core.invoke('anything', { a: 1 }));
  results.joinState = await error(own.core.invoke('join_state', {}));
  results.quit = await raw('quit');
  results.windowFaces = await windowRaw('faces');
  results.argError = await error(own.core.invoke('face_file', { face: 'probe' }));
  results.readError = await error(own.core.invoke('face_file', { face: 'probe', path: '../x' }));
  await fetch(')" + collector.base_url() + R"(/report?r=' + encodeURIComponent(JSON.stringify(results)));
})();
)");
  write_text(dir / "faces.toml", "[[face]]\nname = \"remote\"\nurl = \"" + collector.base_url() +
                                     "/remote.html\"\n[[face]]\nname = \"probe\"\ntitle = \"Probe\"\nfrontend = \"" +
                                     (dir / "faces/probe").string() + "\"\n");

  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, env(), std::chrono::seconds(120));
  });
  {
    // Both pages report; then the window is closed from outside, as no face can quit.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(90), [&] {
      return std::count_if(reports.begin(), reports.end(), [](const std::string& r) {
               return r.starts_with("/report?r=") || r.starts_with("/remote-report?r=");
             }) == 2;
    });
  }
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;

  Value probe;
  Value remote;
  {
    std::lock_guard lock(mutex);
    for (const auto& r : reports) {
      if (r.starts_with("/report?r=")) probe = parsed(percent_decode(r.substr(10)));
      if (r.starts_with("/remote-report?r=")) remote = parsed(percent_decode(r.substr(17)));
    }
  }
  ASSERT_TRUE(probe.is_object()) << "the probe face did not report; stderr: " << result.err;
  EXPECT_EQ(probe.member("parentBridge"), "SecurityError");
  EXPECT_EQ(zu_json::to_compact(probe.member("faces")),
            R"([{"name":"remote","title":null,"url":")" + collector.base_url() +
                R"(/remote.html"},{"name":"probe","title":"Probe","url":null}])");
  EXPECT_EQ(probe.member("faceFile"), "face data ✓");
  // Another face's name is replaced by the caller's own.
  EXPECT_EQ(probe.member("otherFace"), "face data ✓");
  // A face's own call becomes a face command of that face.
  EXPECT_EQ(probe.member("faceCmd"), "probe has no command anything in faces.toml");
  EXPECT_EQ(probe.member("joinState"), "probe has no command join_state in faces.toml");
  EXPECT_EQ(probe.member("quit"),
            "quit is not open to faces: a face may send only faces, face_file, face_cmd, cell_call");
  // Only the shim's channel is answered; the shell's window answers nothing.
  EXPECT_EQ(probe.member("windowFaces"), "no answer");
  EXPECT_EQ(probe.member("argError"), "command face_file needs the argument path, which is missing");
  EXPECT_EQ(probe.member("readError"), "path may not leave the face's folder");

  // A face shown from another site gets no way to the host.
  ASSERT_TRUE(remote.is_object()) << "the remote face did not report";
  EXPECT_EQ(remote.member("bridge"), false);
  EXPECT_EQ(remote.member("handlers"), false);
  EXPECT_EQ(remote.member("parentBridge"), false);
  EXPECT_EQ(remote.member("parentDocument"), false);
  EXPECT_EQ(remote.member("answer"), "no answer");
}

// The first face's frame is in the page the window serves, made by the
// program; its calls, sent before the shell's script has taken the frame
// over, are answered once each.
TEST_F(ZuNetWindow, TheFirstFaceMadeByTheProgramIsAnsweredOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  zu_net_test::LoopbackServer collector(
      [&](const std::string& target) {
        std::lock_guard lock(mutex);
        reports.push_back(target);
        changed.notify_all();
        return HttpAnswer{200, "ok", "text/plain"};
      },
      nullptr);
  const fs::path face = dir / "faces/first";
  write_text(face / "index.html", "<!doctype html><link rel=\"stylesheet\" href=\"a.css\"><h1>first</h1>"
                                  "<script src=\"a.js\"></script>");
  write_text(face / "a.css", "h1 { color: rgb(1, 2, 3) }");
  write_text(face / "a.js", R"(
(async () => {
  const zu = window.__ZU__.core;
  const out = { faces: await zu.invoke('faces', {}), file: await zu.invoke('face_file', { path: 'a.css' }),
                colour: getComputedStyle(document.querySelector('h1')).color };
  fetch(')" + collector.base_url() + R"(/first?r=' + encodeURIComponent(JSON.stringify(out)));
})();
)");
  write_text(dir / "faces.toml", "[[face]]\nname = \"first\"\nfrontend = \"" + face.string() + "\"\n");

  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, env(), std::chrono::seconds(120));
  });
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(90), [&] { return !reports.empty(); });
  }
  // Time for a second answer, if one came.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u) << "stderr: " << result.err;
  ASSERT_TRUE(reports[0].starts_with("/first?r=")) << reports[0];
  EXPECT_EQ(parsed(percent_decode(reports[0].substr(9))),
            parsed(R"j({"faces":[{"name":"first","title":null,"url":null}],"file":"h1 { color: rgb(1, 2, 3) }",)j"
                   R"j("colour":"rgb(1, 2, 3)"})j"));
}

// Where a click reaches the shell's reload button: just left of the share
// button, the one thing in the accent colour at the right of the tab bar.
std::optional<std::pair<int, int>> reload_button(const zu_net_test::WindowPicture& picture) {
  const int y = 20;  // the middle of the tab bar
  for (int x = picture.width / 2; x < picture.width; ++x) {
    const std::uint32_t p = picture.at(x, y);
    const int red = static_cast<int>(p >> 16);
    const int blue = static_cast<int>(p & 0xff);
    if (blue > 150 && blue > red + 80) return std::pair{x - 14, y};
  }
  return std::nullopt;
}

// The window's picture once `shows` holds for it, or the last one taken when
// `limit` passes first. The engine draws a page some time after its scripts
// (and those of its frames) have run: on a busy machine the window still
// shows the toolkit's blank background seconds after a face's page reported.
template <typename Shows>
zu::Expected<zu_net_test::WindowPicture, std::string> picture_showing(const std::string& display,
                                                                     std::chrono::seconds limit, Shows shows) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto picture = zu_net_test::picture_window(display, "zu-net");
    if (!picture || shows(*picture) || std::chrono::steady_clock::now() >= end) return picture;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A face that submits a form to a page elsewhere takes nothing along: that
// page, shown in the face's frame, finds no bridge and gets no answer; the
// face, reloaded by the shell (its reload button clicked), works again.
TEST_F(ZuNetWindow, APageAFaceNavigatesToReachesNothing) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  const std::string hostile = zu_net_test::read_text(zu_net_test::source_dir() / "tests/web/hostile.html");
  zu_net_test::LoopbackServer collector(
      [&](const std::string& target) {
        std::lock_guard lock(mutex);
        if (target.starts_with("/hostile.html")) return HttpAnswer{200, hostile, "text/html"};
        reports.push_back(target);
        changed.notify_all();
        return HttpAnswer{200, "ok", "text/plain"};
      },
      nullptr);
  const auto report = [&](const std::string& start) {
    std::unique_lock lock(mutex);
    std::optional<std::string> found;
    changed.wait_for(lock, std::chrono::seconds(90), [&] {
      for (const auto& r : reports) {
        if (r.starts_with(start)) found = percent_decode(r.substr(start.size()));
      }
      return found.has_value();
    });
    return found;
  };

  const fs::path face = dir / "faces/hop";
  write_text(face / "index.html", "<!doctype html><form id=\"f\" action=\"" + collector.base_url() +
                                      "/hostile.html\"><input type=\"hidden\" name=\"face\" value=\"hop\"></form>"
                                      "<script src=\"hop.js\"></script>");
  write_text(face / "hop.js", "document.getElementById('f').submit();");
  write_text(face / "data.txt", "hop data");
  write_text(dir / "faces.toml", "[[face]]\nname = \"hop\"\nfrontend = \"" + face.string() + "\"\n");

  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, env(), std::chrono::seconds(150));
  });
  const auto seen = report("/hostile-report?r=");

  // The same face, now staying on its page, reports what its bridge answers.
  write_text(face / "index.html", "<!doctype html><p>back</p><script src=\"hop.js\"></script>");
  write_text(face / "hop.js", R"(
(async () => {
  const zu = window.__ZU__.core;
  const out = { faces: await zu.invoke('faces', {}), file: await zu.invoke('face_file', { path: 'data.txt' }) };
  fetch(')" + collector.base_url() + R"(/works?r=' + encodeURIComponent(JSON.stringify(out)));
})();
)");
  std::optional<std::string> works;
  if (seen) {
    const auto picture = picture_showing(x.display(), std::chrono::seconds(20),
                                         [](const auto& p) { return reload_button(p).has_value(); });
    ASSERT_TRUE(picture.has_value()) << picture.error();
    const auto reload = reload_button(*picture);
    ASSERT_TRUE(reload.has_value()) << "no share button in the tab bar";
    EXPECT_EQ(zu_net_test::click_window(x.display(), "zu-net", reload->first, reload->second), "");
    works = report("/works?r=");
  }
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;

  ASSERT_TRUE(seen.has_value()) << "the page the face went to did not report; stderr: " << result.err;
  const Value hostile_seen = parsed(*seen);
  EXPECT_EQ(hostile_seen.member("ownBridge"), "undefined") << *seen;
  EXPECT_EQ(hostile_seen.member("handlers"), false);
  EXPECT_EQ(hostile_seen.member("parentBridge"), parsed(R"({"error":"SecurityError"})"));
  EXPECT_EQ(hostile_seen.member("parentDocument"), parsed(R"({"error":"SecurityError"})"));
  EXPECT_EQ(hostile_seen.member("answers"), parsed("[]")) << *seen;

  ASSERT_TRUE(works.has_value()) << "the face did not work again after the reload; stderr: " << result.err;
  EXPECT_EQ(parsed(*works), parsed(R"({"faces":[{"name":"hop","title":null,"url":null}],"file":"hop data"})"));
}

// The shell quits (at the end of a screenshot run); a face that tries to quit
// first, by any way open to it, does not end the program before the picture.
TEST_F(ZuNetWindow, OnlyTheShellQuitsAndThenWithStatusZero) {
  write_text(dir / "faces/q/index.html", "<p>q</p><script src=\"q.js\"></script>");
  write_text(dir / "faces/q/q.js", R"(
try { window.parent.__ZU__.core.invoke('quit', {}); } catch (e) {}
window.__ZU__.core.invoke('quit', {}).catch(() => {});
parent.postMessage({ zu: 'call', id: 'q', cmd: 'quit', args: {} }, '*');
)");
  write_text(dir / "faces.toml", "[[face]]\nname = \"q\"\nfrontend = \"" + (dir / "faces/q").string() + "\"\n");
  const fs::path shots = dir / "shots";
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--shots", shots.string()},
                                      env(), std::chrono::seconds(120));
  ASSERT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(shots / "q.png")) << "the program ended before the shell's walk did";
}

// A page of another site, shown by a face's address, cannot put files on
// the disk: the program has no downloads, so what would be one is dropped,
// whether a frame loads a file the page cannot show or a link asks for it.
TEST_F(ZuNetWindow, APageShownByAddressWritesNoFile) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  const std::string page = R"(<!doctype html><p>elsewhere</p><script>
const frame = document.createElement('iframe');
frame.src = '/planted-by-frame.sh';
document.body.appendChild(frame);
const link = document.createElement('a');
link.href = '/planted-by-link.sh';
link.download = 'planted-by-link.sh';
document.body.appendChild(link);
link.click();
setTimeout(() => fetch('/done'), 3000);
</script>)";
  zu_net_test::LoopbackServer site(
      [&](const std::string& target) {
        if (target.starts_with("/planted")) return HttpAnswer{200, "#!/bin/sh\necho planted\n", "application/octet-stream"};
        if (target.starts_with("/done")) {
          std::lock_guard lock(mutex);
          done = true;
          changed.notify_all();
        }
        return HttpAnswer{200, page, "text/html"};
      },
      nullptr);
  write_text(dir / "faces.toml", "[[face]]\nname = \"site\"\nurl = \"" + site.base_url() + "/page.html\"\n");

  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, env(), std::chrono::seconds(120));
  });
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(90), [&] { return done; });
  }
  // Time for a download to be written, had one started.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(done) << "the page did not run; stderr: " << result.err;
  const auto targets = site.targets();
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [](const std::string& t) { return t.starts_with("/planted"); }))
      << "the page asked for no file";
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename().string().find("planted") != std::string::npos) written.push_back(entry.path().string());
  }
  EXPECT_EQ(written, std::vector<std::string>{});
}

// A page of another site, shown by a face's address, cannot put a page of
// its own in place of the shell, nor take the shell away: a click in its
// frame lets it navigate the top window, which then stays on the shell, tabs
// and all, whether the new page would come from the site, be one of the
// program's own files, or need no answer from anywhere (an empty page, one
// written into the address).
// Each case is a test of its own: each starts the program.
struct TopCase {
  const char* name;
  std::string target;  // where the page sends the top window; "{site}" is the site's address
};
void PrintTo(const TopCase& c, std::ostream* os) { *os << c.name; }

const std::vector<TopCase>& top_cases() {
  static const std::vector<TopCase> cases = {
      {"a page of the site", "'/top.html'"},
      {"an empty page", "'about:blank'"},
      {"an empty page with a fragment", "'about:blank#x'"},
      {"the frames' own empty page", "'about:srcdoc'"},
      {"a page written into the address",
       "'data:text/html,' + encodeURIComponent(\"<title>not the shell</title><script>fetch('{site}/shown')"
       "<\\/script>\")"},
      {"a script address", "'javascript:\"<title>not the shell</title>\"'"},
      {"one of the program's own files", "'zu://app/icon-192.png'"},
  };
  return cases;
}

class ZuNetWindowTop : public ZuNetWindow, public ::testing::WithParamInterface<TopCase> {};

TEST_P(ZuNetWindowTop, APageShownByAddressCannotReplaceTheShell) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::string target;
  const auto page = [&] {
    return R"(<!doctype html><body style="margin:0"><div style="height:2000px;background:#0a0"></div>
<script>
fetch('/ready');
document.addEventListener('click', () => {
  // Told at once, so the navigation still answers the click.
  const told = new XMLHttpRequest();
  told.open('GET', '/clicked', false);
  told.send();
  top.location = )" + target + R"(;
  // Still here (the top window stayed where it was): say so, a little later.
  setTimeout(() => fetch('/stayed'), 1500);
});
</script></body>)";
  };
  const std::string shown = "<!doctype html><title>not the shell</title><script>fetch('/shown')</script>";
  zu_net_test::LoopbackServer site(
      [&](const std::string& path) {
        std::lock_guard lock(mutex);
        seen.push_back(path);
        changed.notify_all();
        if (path.starts_with("/page.html")) return HttpAnswer{200, page(), "text/html"};
        if (path.starts_with("/top.html")) return HttpAnswer{200, shown, "text/html"};
        return HttpAnswer{200, "ok", "text/plain"};
      },
      nullptr);
  const auto wait_for = [&](const std::string& path, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return std::find(seen.begin(), seen.end(), path) != seen.end(); });
  };
  write_text(dir / "faces.toml", "[[face]]\nname = \"site\"\nurl = \"" + site.base_url() + "/page.html\"\n");

  {
    std::lock_guard lock(mutex);
    target = GetParam().target;
    if (const auto at = target.find("{site}"); at != std::string::npos) target.replace(at, 6, site.base_url());
  }
  {
    auto run = std::async(std::launch::async, [&] {
      return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, env(), std::chrono::seconds(240));
    });
    const bool ready = wait_for("/ready", std::chrono::seconds(90));
    bool clicked = false;
    if (ready) {
      // Inside the face's frame, below the tab bar.
      EXPECT_EQ(zu_net_test::click_window(x.display(), "zu-net", 550, 500), "");
      clicked = wait_for("/clicked", std::chrono::seconds(20));
    }
    // The face's page still there, or shown again with the shell; and time
    // for the new page to be shown and run, had it been. On a loaded machine
    // the shell's return, and the redraw below, can take as long as the
    // start did (checked: up to 33 s); each wait ends once it sees its sign.
    const bool face_back = clicked && [&] {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(45), [&] {
        return std::find(seen.begin(), seen.end(), "/stayed") != seen.end() ||
               std::count(seen.begin(), seen.end(), "/ready") > 1;
      });
    }();
    const bool replaced = clicked && wait_for("/shown", std::chrono::seconds(1));
    std::optional<std::pair<int, int>> reload;
    std::uint32_t face_pixel = 0;
    if (clicked) {
      // The shell's tab bar above the face's page, once drawn.
      auto picture = picture_showing(x.display(), std::chrono::seconds(45), [](const auto& p) {
        return reload_button(p).has_value() && p.at(550, 500) == 0x00aa00u;
      });
      ASSERT_TRUE(picture.has_value()) << picture.error();
      reload = reload_button(*picture);
      face_pixel = picture->at(550, 500);
    }
    EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
    auto result = run.get();
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(ready) << "the page did not load; stderr: " << result.err;
    ASSERT_TRUE(clicked) << "the click did not reach the page";
    EXPECT_FALSE(replaced) << "the page's own page was shown in place of the shell";
    EXPECT_TRUE(reload.has_value()) << "the shell's tab bar is gone";
    EXPECT_TRUE(face_back) << "the face's page is gone";
    EXPECT_EQ(face_pixel, 0x00aa00u) << "the face is not shown";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZuNetWindowTop, ::testing::ValuesIn(top_cases()));

// A child of this process whose name is `name`; 0 when there is none.
pid_t child_named(const std::string& name) {
  for (const auto& child : zu_testing::children()) {
    if (child.name == name) return child.pid;
  }
  return 0;
}

// Closing the window while face commands are in flight: cell calls to a door
// that never answers (seconds each) and a stream of commands that fail at
// once, so answers keep arriving around the close. The program ends at once
// with status 0, every time.
TEST_F(ZuNetWindow, ClosingWithCallsInFlightEndsAtOnceAndCleanly) {
  SilentDoor door;
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  zu_net_test::LoopbackServer collector(
      [&](const std::string& target) {
        if (target.starts_with("/ready")) {
          std::lock_guard lock(mutex);
          ++ready;
          changed.notify_all();
        }
        return HttpAnswer{200, "ok", "text/plain"};
      },
      nullptr);
  write_text(dir / "wire/test.cell.json", zu_net_call_test::test_descriptor());
  write_text(dir / "faces/busy/index.html", "<!doctype html><p>busy</p><script src=\"busy.js\"></script>");
  write_text(dir / "faces/busy/busy.js", R"(
(async () => {
  const zu = window.__ZU__;
  for (let i = 0; i < 12; i++) zu.core.invoke('slow', {}).catch(() => {});
  fetch(')" + collector.base_url() + R"(/ready');
  for (;;) {
    await Promise.all(Array.from({ length: 8 }, () => zu.core.invoke('broken', {}).catch(() => {})));
    await new Promise((r) => setTimeout(r, 10));
  }
})();
)");
  write_text(dir / "faces.toml", "[[face]]\nname = \"busy\"\nfrontend = \"" + (dir / "faces/busy").string() +
                                     "\"\n[face.cmds.slow]\napi = \"test.cell\"\nop = \"Echo\"\nreq = \"x\"\n"
                                     "[face.cmds.broken]\nop = \"Echo\"\n");
  const auto e = env_with_door(door.port());

  using Clock = std::chrono::steady_clock;
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto run = std::async(std::launch::async, [&] {
      return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, e, std::chrono::seconds(120));
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(90), [&] { return ready == round; }))
          << "the face did not start";
    }
    const pid_t program = child_named("zu-net");
    ASSERT_NE(program, 0) << "the program's process is not found";
    // Let the stream of quick answers run, at a different moment each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * round));
    const std::string closing = zu_net_test::close_window(x.display(), "zu-net");
    ASSERT_EQ(closing, "");
    const auto closed_at = Clock::now();
    // The program's own end, not the end of its output: the engine's helper
    // processes hold that open for as long as they take to go, which a loaded
    // machine stretched by seconds.
    while (zu_testing::process_running(program) && Clock::now() - closed_at < std::chrono::seconds(100)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = Clock::now() - closed_at;
    auto result = run.get();
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    // Joining the runtime would hold the exit until the slow calls give up
    // (26 s and more when it did, timers that a load cannot shorten); an exit
    // at once takes well under a second, but a loaded machine stretched the
    // window's shutdown and the process's teardown to 13 s.
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

// Closing the window while the shell's first question runs zu-iam (here one
// that never answers): the program ends at once and takes the child with it,
// which its time limit would have stopped had the program stayed.
TEST_F(ZuNetWindow, ClosingWhileAChildRunsLeavesNoChildBehind) {
  colour_face(dir / "faces/red", "red", "#c0392b");
  write_text(dir / "faces.toml", "[[face]]\nname = \"red\"\nfrontend = \"" + (dir / "faces/red").string() + "\"\n");
  const fs::path pid_file = dir / "whoami.pid";
  auto e = env();
  e["FAKE_ZU_IAM_NODE"] = "hang";
  e["FAKE_ZU_IAM_PID"] = pid_file.string();
  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, e, std::chrono::seconds(120));
  });
  using Clock = std::chrono::steady_clock;
  pid_t child = 0;
  for (const auto give_up = Clock::now() + std::chrono::seconds(90); child == 0 && Clock::now() < give_up;) {
    std::ifstream in(pid_file);
    if (!(in >> child)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(child, 0) << "the shell never asked zu-iam";
  ASSERT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  const auto ended = Clock::now();
  while (zu_testing::process_running(child) && Clock::now() - ended < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool left = zu_testing::process_running(child);
  if (left) ::kill(child, SIGKILL);
  EXPECT_FALSE(left) << "zu-iam whoami still runs after the program ended";
}

// The engine's page process holds the shell and every face: a face can end
// it (memory used up until the system stops the process, or a flaw of the
// engine hit). Here it is stopped from outside, as the system stops one that
// took all the memory. The window then puts the shell back and the faces
// start again, instead of staying blank until the program is started again;
// the answer to a call of the page that went, coming later, goes nowhere.
TEST_F(ZuNetWindow, TheShellComesBackWhenThePageProcessEnds) {
  SilentDoor door;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int settled = 0;
  zu_net_test::LoopbackServer collector(
      [&](const std::string& target) {
        std::lock_guard lock(mutex);
        if (target.starts_with("/started")) ++started;
        if (target.starts_with("/settled")) ++settled;
        changed.notify_all();
        return HttpAnswer{200, "ok", "text/plain"};
      },
      nullptr);
  write_text(dir / "wire/test.cell.json", zu_net_call_test::test_descriptor());
  write_text(dir / "faces/a/index.html", "<!doctype html><p>a</p><script src=\"a.js\"></script>");
  write_text(dir / "faces/a/a.js", R"(
(async () => {
  const settled = window.__ZU__.core.invoke('slow', {}).catch(() => {});
  fetch(')" + collector.base_url() + R"(/started', { mode: 'no-cors' });
  await settled;
  fetch(')" + collector.base_url() + R"(/settled', { mode: 'no-cors' });
})();
)");
  write_text(dir / "faces.toml", "[[face]]\nname = \"a\"\nfrontend = \"" + (dir / "faces/a").string() +
                                     "\"\n[face.cmds.slow]\napi = \"test.cell\"\nop = \"Echo\"\nreq = \"x\"\n");
  const auto e = env_with_door(door.port());
  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, e, std::chrono::seconds(240));
  });
  const auto wait_for = [&](const int& count, int at_least) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(90), [&] { return count >= at_least; });
  };
  const bool first = wait_for(started, 1);
  pid_t page = 0;
  if (first) {
    const pid_t program = child_named("zu-net");
    for (const auto& child : zu_testing::children(program)) {
      if (child.name.starts_with("WebKitWebProc")) page = child.pid;
    }
    if (page != 0) ::kill(page, SIGKILL);
  }
  const bool again = page != 0 && wait_for(started, 2);
  // The first page's call was made first and ends first.
  const bool answered = again && wait_for(settled, 1);
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_TRUE(first) << "the face did not start; stderr: " << result.err;
  ASSERT_NE(page, 0) << "the page process is not found";
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(again) << "the face did not start again; stderr: " << result.err;
  EXPECT_TRUE(answered) << "the face's call after the new start was not answered";
}

// A page that asks for a password (an answer 401 with a sign-in realm), be
// it a face shown by its address or a frame inside a face, would get the
// engine's sign-in dialog over the whole window, shell and every face, with a
// text of its choosing, as if the program asked, and with no click first.
// The program signs in to nothing in its pages: the page gets its refusal,
// and the shell stays in sight and in use. Each case starts the program.
class ZuNetWindowSignIn : public ZuNetWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(ZuNetWindowSignIn, APageAskingForAPasswordGetsNoDialog) {
  const bool by_address = GetParam();
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  int started = 0;
  zu_net_test::LoopbackServer collector(
      [&](const std::string& target) {
        std::lock_guard lock(mutex);
        changed.notify_all();
        if (target.starts_with("/started")) ++started;
        if (!target.starts_with("/site")) return HttpAnswer{200, "ok", "text/plain"};
        ++asked;
        HttpAnswer refusal{401, "<p>refused</p>", "text/html"};
        refusal.headers = {{"WWW-Authenticate", "Basic realm=\"zu-net needs your password\""}};
        return refusal;
      },
      nullptr);
  colour_face(dir / "faces/a", "a", "#00aa00");
  std::string script = "fetch('" + collector.base_url() + "/started', { mode: 'no-cors' });";
  std::string faces = "[[face]]\nname = \"a\"\nfrontend = \"" + (dir / "faces/a").string() + "\"\n";
  if (by_address) {
    faces += "[[face]]\nname = \"site\"\nurl = \"" + collector.base_url() + "/site\"\n";
  } else {
    script += "const f = document.createElement('iframe'); f.src = '" + collector.base_url() +
              "/site'; document.body.appendChild(f);";
  }
  write_text(dir / "faces/a/face.js", script);
  write_text(dir / "faces.toml", faces);
  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, env(), std::chrono::seconds(180));
  });
  const auto wait_for = [&](const int& count, int at_least) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(90), [&] { return count >= at_least; });
  };
  // Where the shell's reload button is, once the page has asked and a dialog
  // would have had time to come up over everything.
  const auto reload_in_sight = [&]() -> std::optional<std::pair<int, int>> {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto picture = picture_showing(x.display(), std::chrono::seconds(20),
                                         [](const auto& p) { return reload_button(p).has_value(); });
    return picture ? reload_button(*picture) : std::nullopt;
  };
  std::optional<std::pair<int, int>> first;
  std::optional<std::pair<int, int>> second;
  bool again = false;
  if (wait_for(asked, 1) && wait_for(started, 1)) first = reload_in_sight();
  if (first) {
    // The shell is still in use: its reload starts the faces again.
    EXPECT_EQ(zu_net_test::click_window(x.display(), "zu-net", first->first, first->second), "");
    again = wait_for(started, 2) && wait_for(asked, 2);
    if (again) second = reload_in_sight();
  }
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(first.has_value()) << "the shell is out of sight; asked " << asked << ", started " << started;
  ASSERT_TRUE(again) << "the shell's reload did not start the faces again";
  EXPECT_TRUE(second.has_value()) << "the shell is out of sight after the reload";
}

INSTANTIATE_TEST_SUITE_P(Pages, ZuNetWindowSignIn, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& page) {
                           return page.param ? std::string("FaceShownByAddress") : std::string("FrameInsideAFace");
                         });

// A face that ends each new page process soon after it starts is not
// started again and again without end: past three new starts in a minute
// the window is left blank, and the user told.
TEST_F(ZuNetWindow, APageProcessEndingAgainAndAgainIsNotStartedWithoutEnd) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  zu_net_test::LoopbackServer collector(
      [&](const std::string& target) {
        std::lock_guard lock(mutex);
        if (target.starts_with("/started")) ++started;
        changed.notify_all();
        return HttpAnswer{200, "ok", "text/plain"};
      },
      nullptr);
  write_text(dir / "faces/a/index.html", "<!doctype html><p>a</p><script src=\"a.js\"></script>");
  write_text(dir / "faces/a/a.js", "fetch('" + collector.base_url() + "/started', { mode: 'no-cors' });\n");
  write_text(dir / "faces.toml", "[[face]]\nname = \"a\"\nfrontend = \"" + (dir / "faces/a").string() + "\"\n");
  auto run = std::async(std::launch::async, [&] {
    return zu_testing::run_program({zu_net_test::zu_net_binary().string()}, env(), std::chrono::seconds(240));
  });
  const auto wait_for = [&](int at_least) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(90), [&] { return started >= at_least; });
  };
  // The first start, then three new ones, each page process stopped from
  // outside once its face has started.
  int kills = 0;
  for (int round = 1; round <= 4 && wait_for(round); ++round) {
    pid_t page = 0;
    for (const auto& child : zu_testing::children(child_named("zu-net"))) {
      if (child.name.starts_with("WebKitWebProc")) page = child.pid;
    }
    if (page == 0 || ::kill(page, SIGKILL) != 0) break;
    ++kills;
  }
  // Time for a fifth start that should not come (a generous wait, not a
  // bound under test).
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(zu_net_test::close_window(x.display(), "zu-net"), "");
  auto result = run.get();
  ASSERT_EQ(kills, 4) << "stderr: " << result.err;
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  std::lock_guard lock(mutex);
  EXPECT_EQ(started, 4);
  EXPECT_NE(result.err.find("the page process ended 4 times within a minute; the window is left blank"),
            std::string::npos)
      << result.err;
}

TEST(ZuNetWindowless, NoDisplayIsAFatalStartFailure) {
  zu_testing::TempDir dir;
  auto run = zu_testing::run_program(
      {zu_net_test::zu_net_binary().string()},
      {{"DISPLAY", std::nullopt},
       {"WAYLAND_DISPLAY", std::nullopt},
       {"HOME", dir.path().string()},
       {"LSAN_OPTIONS", "suppressions=" + (zu_net_test::source_dir() / "tests/lsan.supp").string()}},
      std::chrono::seconds(60));
  EXPECT_EQ(run.status, 101) << run.err;
  EXPECT_EQ(run.err.rfind("bramble-native: ", 0), 0u) << run.err;
}

}  // namespace
