#include "bramble_native/ipc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <vector>

#include "bramble_native/command_line.hpp"
#include "bramble_native/runtime.hpp"
#include "test_support.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_testing/user_locale.hpp"

namespace bramble_native {
namespace {

namespace fs = std::filesystem;
using zu_json::Value;
using zu_testing::ScopedEnv;
using zu_net_test::write_text;

// A shell without a window: records what the commands ask of it.
class FakeWebview final : public platform::Webview {
 public:
  bool window = true;
  int quit_status = -1;
  std::vector<std::string> shots;

 protected:
  zu::Expected<int, std::string> run_impl(platform::SetupHook, platform::IpcHandler) override { return 0; }
  void quit_impl(int status) override { quit_status = status; }
  bool has_window_impl(std::string_view label) const override { return window && label == "main"; }
  bool move_window_impl(std::string_view, int, int) override { return window; }
  void snapshot_png_impl(std::string_view, const std::string& path, platform::SnapshotDone done) override {
    shots.push_back(path);
    zu_net_test::write_text(path, "png");
    done({});
  }
  void dispatch_impl(std::function<void()> task) override { task(); }
};

class ZuNetIpc : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv faces_env{"BRAMBLE_FACES", (dir / "faces.toml").string()};
  ScopedEnv path{"PATH", (dir / "bin").string()};  // no zu-iam, no xdg-open
  FakeWebview app;
  Runtime runtime;

  // Sends one call; answers {handled, answer}.
  std::pair<bool, platform::IpcAnswer> call(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<platform::IpcAnswer>>();
    auto answered = promise->get_future();
    auto parsed = zu_json::parse(args);
    EXPECT_TRUE(parsed) << args;
    const Value given = parsed ? std::move(*parsed) : Value();
    bool handled = handle_ipc(app, runtime, name, given, [promise](platform::IpcAnswer a) { promise->set_value(a); });
    if (!handled) return {false, {}};
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return {true, answered.get()};
  }

  std::string error_of(const std::string& name, const std::string& args) {
    auto [handled, answer] = call(name, args);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(answer.ok) << answer.json;
    auto text = zu_json::parse(answer.json);
    EXPECT_TRUE(text && text->is_string()) << answer.json;
    return text && text->is_string() ? *text->if_string() : std::string();
  }
};

TEST_F(ZuNetIpc, NamesAreExactAndCaseSensitive) {
  EXPECT_FALSE(call("Faces", "{}").first);
  EXPECT_FALSE(call("faces ", "{}").first);
  EXPECT_FALSE(call("explorer", "{}").first);
  for (const char* name : {"quit", "faces", "shots", "shoot", "share", "face_cmd", "face_file", "cell_call",
                           "join_poll", "join_state", "join_start"}) {
    EXPECT_TRUE(call(name, "{}").first) << name;
  }
}

TEST_F(ZuNetIpc, FacesAnswersSummariesAsJson) {
  write_text(dir / "faces.toml", "[[face]]\nname = \"a\"\ntitle = \"A\"\nfrontend = \"f\"\n");
  auto [handled, answer] = call("faces", "{}");
  ASSERT_TRUE(handled);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"([{"name":"a","title":"A","url":null}])");
}

TEST_F(ZuNetIpc, FailuresAreJsonStrings) {
  auto [handled, answer] = call("faces", "{}");
  ASSERT_TRUE(handled);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, zu_json::to_compact(Value((dir / "faces.toml").string() + ": No such file or directory (os error 2)")));
}

// A faces.toml holding a key of ten thousand parts (20 KB) once overflowed
// the TOML parser's stack behind every command that reads the file; each
// now answers why the file was not read.
TEST_F(ZuNetIpc, AFacesFileWithATenThousandPartKeyIsAnErrorForEveryCommand) {
  std::string key = "x";
  for (int i = 1; i < 10'000; ++i) key += ".a";
  write_text(dir / "faces.toml", "[[face]]\nname = \"a\"\n" + key + " = 1\n");
  const std::string expected =
      (dir / "faces.toml").string() + ": a dotted key has more than 32 parts at line 3, column 64";
  EXPECT_EQ(error_of("faces", "{}"), expected);
  EXPECT_EQ(error_of("face_file", R"({"face":"a","path":"index.html"})"), expected);
  EXPECT_EQ(error_of("face_cmd", R"({"face":"a","cmd":"list","args":{}})"), expected);
}

TEST(ZuNetLinkedFiles, RelativeHrefAndSrcValuesOnceEach) {
  struct Case {
    const char* html;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {R"(<link rel="stylesheet" href="a.css"><script src="js/b.js"></script><SCRIPT SRC="a.css"></SCRIPT>)",
       {"a.css", "js/b.js"}},
      {R"(<script src="https://cdn.test/x.js"></script><script src="/abs.js"></script><a href="mailto:x@y">)"
       R"(<img src="data:image/png;base64,AA"><a href="#top"><img src="">)",
       {"#top"}},
      {R"(<p data-src="c.js" xsrc="d.js">no<img src="unterminated)", {"c.js"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(linked_files(c.html), c.files) << c.html;

  // A page naming a great many files costs no more than the first of them.
  std::string many;
  for (int i = 0; i < 200'000; ++i) many += "<script src=\"f" + std::to_string(i) + ".js\"></script>";
  const auto linked = linked_files(many);
  ASSERT_EQ(linked.size(), kMostLinkedFiles);
  EXPECT_EQ(linked.back(), "f" + std::to_string(kMostLinkedFiles - 1) + ".js");
}

// The page's pattern for a scheme is /^[A-Za-z]+:/, letters of ASCII only,
// whatever the user's locale. Under one of a single-byte character set,
// both bytes of a UTF-8 "ê" are letters of that set; the address is still
// relative to the page.
TEST(ZuNetLinkedFiles, LettersOfASchemeAreAsciiUnderAUsersLocale) {
  const zu_testing::UserLocale latin("de_DE", "ISO-8859-1");
  if (!latin.active()) GTEST_SKIP() << latin.why_not();
  const std::string address = "\xC3\xAA:x.js";
  EXPECT_EQ(linked_files("<script src=\"" + address + "\"></script>"), std::vector<std::string>{address});
}

// In front of the first link, so no style sheet holds the page's parser back
// at the script; else before the head's end, else in front of it all.
TEST(ZuNetStartScript, GoesBeforeTheFirstLinkOrTheHeadsEndOrInFront) {
  EXPECT_EQ(with_start_script("<html><head><title>t</title></head><body></body></html>", "x=1;"),
            "<html><head><title>t</title><script>x=1;</script></head><body></body></html>");
  EXPECT_EQ(with_start_script("<HEAD></HEAD>", "y"), "<HEAD><script>y</script></HEAD>");
  EXPECT_EQ(with_start_script("<p>no head</p>", "z"), "<script>z</script><p>no head</p>");
  EXPECT_EQ(with_start_script(R"(<head><meta charset="utf-8"><LINK rel="icon"><link rel="stylesheet"></head>)", "w"),
            R"(<head><meta charset="utf-8"><script>w</script><LINK rel="icon"><link rel="stylesheet"></head>)");
}

// What the page asks for first, read when it is served: the same answers as
// the commands, the first face's relative files within the limit, and no
// "<" that could end the script it stands in.
TEST_F(ZuNetIpc, FirstAnswersAreWhatTheCommandsWouldAnswer) {
  const auto answers_of = [](const FirstAnswers& answers) {
    EXPECT_EQ(answers.frame, "");
    const std::string& script = answers.script;
    const std::string prefix = "window.__zuFirst = ";
    EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
    EXPECT_EQ(script.back(), ';');
    EXPECT_EQ(script.find('<'), std::string::npos) << script;
    auto parsed = zu_json::parse(std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - 1));
    EXPECT_TRUE(parsed) << script;
    return parsed ? std::move(*parsed) : Value();
  };

  Value none = answers_of(first_answers(false));
  EXPECT_EQ(none.member("faces").member("ok"), false);
  EXPECT_EQ(zu_json::to_compact(none.member("faces").member("value")), call("faces", "{}").second.json);
  EXPECT_EQ(none.member("shots"), false);
  EXPECT_EQ(none.member("files"), Value::object());

  const fs::path face = dir / "face";
  fs::create_directories(face / "js");
  write_text(face / "index.html",
             R"(<head><link rel="stylesheet" href="s.css"></head><script src="js/a.js"></script>)"
             R"(<script src="/abs.js"></script><script src="../up.js"></script><script src="gone.js"></script>)"
             R"(<script src="big.js"></script>)");
  write_text(face / "s.css", "p { color: red }");
  write_text(face / "js/a.js", "const t = '</script>';");
  write_text(dir / "abs.js", "1;");
  write_text(dir / "up.js", "1;");
  write_text(face / "big.js", std::string(kFirstFilesBytes, 'x'));
  write_text(dir / "faces.toml", "[[face]]\nname = \"f\"\nfrontend = \"" + face.string() +
                                     "\"\n[[face]]\nname = \"g\"\nfrontend = \"" + face.string() + "\"\n");
  Value first = answers_of(first_answers(false));
  EXPECT_EQ(first.member("faces").member("ok"), true);
  EXPECT_EQ(zu_json::to_compact(first.member("faces").member("value")), call("faces", "{}").second.json);
  const Value& files = first.member("files");
  ASSERT_EQ(files.size(), 1u) << files;  // the first face's only
  const Value& own = files.member("f");
  EXPECT_EQ(own.size(), 3u) << own;  // not the absolute, the one outside, the missing one or the one too big
  for (const char* file : {"index.html", "s.css", "js/a.js"}) {
    auto [handled, answer] = call("face_file", std::string(R"({"face":"f","path":")") + file + "\"}");
    EXPECT_EQ(zu_json::to_compact(own.member(file)), answer.json) << file;
  }

  // A face shown by its address has no files of its own to give.
  write_text(dir / "faces.toml", "[[face]]\nname = \"u\"\nurl = \"https://example.test/\"\n");
  EXPECT_EQ(answers_of(first_answers(false)).member("files"), Value::object());
}

// The page is served on the window's thread: a FIFO or a link to one among
// the first face's files is left out at once instead of waiting for a writer.
TEST_F(ZuNetIpc, FirstAnswersDoNotWaitOnAFifo) {
  const fs::path face = dir / "face";
  fs::create_directories(face);
  write_text(face / "index.html", R"(<script src="pipe.js"></script><link rel="stylesheet" href="via.css">)");
  ASSERT_EQ(::mkfifo((face / "pipe.js").c_str(), 0600), 0);
  fs::create_symlink(face / "pipe.js", face / "via.css");
  write_text(dir / "faces.toml", "[[face]]\nname = \"f\"\nfrontend = \"" + face.string() + "\"\n");
  auto answered = std::async(std::launch::async, [] { return first_answers(true); });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited on the FIFO";
  const std::string script = answered.get().script;
  EXPECT_NE(script.find(R"("index.html":)"), std::string::npos) << script;
  EXPECT_EQ(script.find("pipe.js\":"), std::string::npos) << script;
  EXPECT_EQ(script.find("via.css\":"), std::string::npos) << script;
}

TEST_F(ZuNetIpc, RequiredArgumentsAreCheckedBeforeTheCommandRuns) {
  EXPECT_EQ(error_of("face_file", R"({"face":"a"})"), "command face_file needs the argument path, which is missing");
  EXPECT_EQ(error_of("face_file", R"({"face":1,"path":"x"})"), "command face_file: the argument face must be text");
  EXPECT_EQ(error_of("face_cmd", R"({"face":"a","cmd":"b"})"), "command face_cmd needs the argument args, which is missing");
  EXPECT_EQ(error_of("shoot", R"({})"), "command shoot needs the argument name, which is missing");
  EXPECT_EQ(error_of("cell_call", R"({"api":"a","schema":5,"op":"o","req":1})"),
            "command cell_call: the argument schema must be text or null");
  EXPECT_EQ(error_of("face_file", R"([1,2])"), "command face_file needs the argument face, which is missing");
}

// A page's message is read once; the command gets its arguments as sent, or
// an empty object when it sent none.
TEST_F(ZuNetIpc, MessagesAreReadOnceIntoNameAndArguments) {
  struct Case {
    const char* message;
    const char* name;
    const char* args;
    const char* error;  // of dispatching the call
  };
  const Case cases[] = {
      {R"({"cmd":"face_file","args":{"face":1,"path":"x"}})", "face_file", R"({"face":1,"path":"x"})",
       "command face_file: the argument face must be text"},
      {R"({"cmd":"shoot"})", "shoot", "{}", "command shoot needs the argument name, which is missing"},
      {R"({"extra":[1],"args":[1,2],"cmd":"face_file"})", "face_file", "[1,2]",
       "command face_file needs the argument face, which is missing"},
      {R"({"cmd":"face_file","args":null})", "face_file", "null",
       "command face_file needs the argument face, which is missing"},
      {" {\"cmd\":\"face_cmd\",\"args\":{\"face\":\"a\",\"cmd\":7,\"args\":{\"n\":[1,-2,3.5,\"\\u00e9\",{\"x\":{}}]}}}\n",
       "face_cmd", "{\"face\":\"a\",\"cmd\":7,\"args\":{\"n\":[1,-2,3.5,\"\u00e9\",{\"x\":{}}]}}",
       "command face_cmd: the argument cmd must be text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto call = platform::read_ipc_call(c.message);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(call->args, *zu_json::parse(c.args));
    auto promise = std::make_shared<std::promise<platform::IpcAnswer>>();
    auto answered = promise->get_future();
    ASSERT_TRUE(handle_ipc(app, runtime, call->name, call->args, [promise](platform::IpcAnswer a) { promise->set_value(a); }));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto answer = answered.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, zu_json::to_compact(Value(c.error)));
  }
  for (const char* unreadable : {"", "not json", "[1]", R"("cmd")", R"({"cmd":5})", R"({"args":{}})",
                                 R"({"cmd":null,"args":{}})", R"({"cmd":"quit"} x)", R"({"cmd":"quit")"}) {
    auto call = platform::read_ipc_call(unreadable);
    ASSERT_FALSE(call) << unreadable;
    EXPECT_EQ(call.error(), "the window got a call it cannot read");
  }
}

// A message larger than the host takes is refused before it is read, even
// when all it would read is white space: one at the limit is read.
TEST_F(ZuNetIpc, AMessageOverTheLimitIsRefusedUnread) {
  const std::string call = R"({"cmd":"faces"})";
  const std::string at_limit = call + std::string(platform::kMostCallBytes - call.size(), ' ');
  auto read = platform::read_ipc_call(at_limit);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "faces");
  for (const std::string& over : {at_limit + " ", "[" + std::string(platform::kMostCallBytes, '[')}) {
    auto refused = platform::read_ipc_call(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the window refused a call of more than 68157440 bytes");
  }
}

TEST_F(ZuNetIpc, NullAndMissingOptionalsRun) {
  // args present as null counts as given; the command then runs (and finds no faces.toml).
  const std::string no_faces = (dir / "faces.toml").string() + ": No such file or directory (os error 2)";
  EXPECT_EQ(error_of("face_cmd", R"({"face":"a","cmd":"b","args":null,"extra":1})"), no_faces);
  // The cell call runs as far as looking for the API's descriptor beside faces.toml.
  const std::string no_descriptor = (dir / "wire/a.json").string() + ": No such file or directory (os error 2)";
  EXPECT_EQ(error_of("cell_call", R"({"api":"a","op":"o","req":null})"), no_descriptor);
  EXPECT_EQ(error_of("cell_call", R"({"api":"a","schema":null,"op":"o","req":{}})"), no_descriptor);
  const std::string not_installed = "zu is not installed on this computer (zu-iam: No such file or directory (os error 2))";
  EXPECT_EQ(error_of("join_start", R"({})"), not_installed);
  EXPECT_EQ(error_of("join_start", R"({"invite":null})"), not_installed);
  EXPECT_EQ(error_of("join_poll", R"({})"), not_installed);
}

// A zu-iam that never ends: the join commands leave the window thread at once
// and answer when the time limit has stopped it.
TEST_F(ZuNetIpc, JoinCommandsRunChildProgramsOffTheWindowThreadWithATimeLimit) {
  zu_net_test::write_script(dir / "bin/zu-iam", "#!/bin/sh\nexec /bin/sleep 120\n");
  const std::string stopped =
      "zu-iam whoami did not finish in 15 s and was stopped; check that zu is installed correctly, then open this "
      "app again";
  struct Case {
    const char* command;
    bool ok;
    std::string json;
  };
  const Case cases[] = {Case{"join_state", true, zu_json::to_compact(Value(zu_json::Object{
                                                    {"error", stopped}, {"joined", false}, {"node", nullptr}}))},
                        Case{"join_start", false, zu_json::to_compact(Value(stopped))}};
  // Both at once: each waits out the whole limit.
  std::vector<std::future<platform::IpcAnswer>> answers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto promise = std::make_shared<std::promise<platform::IpcAnswer>>();
    answers.push_back(promise->get_future());
    ASSERT_TRUE(handle_ipc(app, runtime, c.command, Value::object(), [promise](platform::IpcAnswer a) { promise->set_value(a); }));
    EXPECT_NE(answers.back().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto answer = answers[i].get();
    EXPECT_EQ(answer.ok, cases[i].ok);
    EXPECT_EQ(answer.json, cases[i].json);
  }
}

TEST_F(ZuNetIpc, ShotsIsFalseWithoutTheOption) {
  auto [handled, answer] = call("shots", "{}");
  ASSERT_TRUE(handled);
  EXPECT_EQ(answer.json, "false");
}

TEST_F(ZuNetIpc, ShootWithoutShotsDirCreatesNothing) {
  EXPECT_EQ(error_of("shoot", R"({"name":"a"})"), "no --shots dir");
  EXPECT_TRUE(app.shots.empty());
}

TEST_F(ZuNetIpc, QuitEndsWithStatusZeroAndAnswersNull) {
  auto [handled, answer] = call("quit", "{}");
  ASSERT_TRUE(handled);
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(app.quit_status, 0);
}

TEST_F(ZuNetIpc, ShareNamesTheSharePageWhenTheBrowserCannotStart) {
  ScopedEnv gate("ZU_GATE_URL", "https://gate.test/");
  EXPECT_EQ(error_of("share", "{}"),
            "could not open https://gate.test/__gate/share: No such file or directory (os error 2)");
}

TEST_F(ZuNetIpc, ShareRefusesAGateThatIsNotHttps) {
  ScopedEnv gate("ZU_GATE_URL", "http://gate.test");
  EXPECT_EQ(error_of("share", "{}"), "ZU_GATE_URL must be an https:// address, not http://gate.test");
}

TEST_F(ZuNetIpc, ShareOpensTheSharePage) {
  ScopedEnv gate("ZU_GATE_URL", "https://gate.test");
  zu_net_test::write_script(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir / "opened").string() + "\"\n");
  auto [handled, answer] = call("share", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  for (int i = 0; i < 100 && !fs::exists(dir / "opened"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(zu_net_test::read_text(dir / "opened"), "https://gate.test/__gate/share");
}

// A NUL would end the file name where the system reads it: the picture
// would land under a cut name, without its ".png".
TEST(ZuNetShotPath, DotsSlashesAndNulsBecomeUnderscores) {
  EXPECT_EQ(shot_path("out", "a.b/c"), "out/a_b_c.png");
  EXPECT_EQ(shot_path("out", "back\\slash"), "out/back\\slash.png");
  EXPECT_EQ(shot_path("out", std::string("a\0b", 3)), "out/a_b.png");
  EXPECT_EQ(shot_path("out", std::string("\0", 1)), "out/_.png");
}

// Runs in a child started with --shots (see ShootInAScreenshotRun).
TEST_F(ZuNetIpc, DISABLED_ShootChild) {
  auto [handled, answer] = call("shoot", R"({"name":"a.b/c"})");
  ASSERT_TRUE(handled);
  ASSERT_TRUE(answer.ok) << answer.json;
  auto dir_arg = shots_dir();
  ASSERT_TRUE(dir_arg);
  EXPECT_EQ(answer.json, zu_json::to_compact(Value(*dir_arg + "/a_b_c.png")));
  EXPECT_TRUE(fs::exists(*dir_arg + "/a_b_c.png"));
  app.window = false;
  EXPECT_EQ(error_of("shoot", R"({"name":"x"})"), "no window");
  EXPECT_FALSE(fs::exists(*dir_arg + "/x.png"));
  auto [h2, shots_answer] = call("shots", "{}");
  EXPECT_EQ(shots_answer.json, "true");
}

TEST(ZuNetIpcShoot, ShootInAScreenshotRun) {
  zu_testing::TempDir dir;
  const fs::path shots = dir / "deep/er/shots";
  auto run = zu_testing::run_program({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=ZuNetIpc.DISABLED_ShootChild", "--shots", shots.string()},
                                      {}, std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_directory(shots));
}

}  // namespace
}  // namespace bramble_native
