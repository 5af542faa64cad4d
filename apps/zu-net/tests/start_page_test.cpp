// The start page as the window serves it the first time: the first face's
// document made as main.js makes it, and its frame already in the page.

#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include "bramble_native/ipc.hpp"
#include "test_support.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace bramble_native {
namespace {

namespace fs = std::filesystem;
using zu_json::Value;
using zu_net_test::write_text;

Value files_of(std::initializer_list<std::pair<const char*, std::string>> files) {
  Value out = Value::object();
  for (const auto& [path, text] : files) out[path] = text;
  return out;
}

// The shim main.js puts in front of a face's first own script.
std::string shim_of(std::string_view face, std::string_view key) {
  const auto doc = face_document(face, key, files_of({{"index.html", R"(<script src="x.js"></script>)"}, {"x.js", ""}}));
  if (!doc || !doc->ends_with("<script></script>")) return "no shim";
  return doc->substr(0, doc->size() - 17);
}

TEST(ZuNetFaceDocument, FollowsMainJsAssembly) {
  const std::string shim = shim_of("f", "k1");
  EXPECT_NE(shim.find("new MessageChannel()"), std::string::npos) << shim;
  EXPECT_NE(shim.find("key: \"k1\""), std::string::npos) << shim;
  EXPECT_NE(shim.find("face: \"f\","), std::string::npos) << shim;
  EXPECT_NE(shim.find(R"(new Set(["faces","face_file","face_cmd","cell_call"]))"), std::string::npos) << shim;
  EXPECT_NE(shim.find(R"(window["__ZU__"] = {)"), std::string::npos) << shim;
  EXPECT_EQ(shim.find('@'), std::string::npos) << shim;  // every placeholder filled

  struct Case {
    const char* html;
    std::optional<std::string> doc;  // "S" stands for the shim
  };
  const Case cases[] = {
      // Relative style sheets inline, in any case; others (and href before rel) as they are.
      {R"(<LINK REL="STYLESHEET" HREF="s.css"><link rel="stylesheet" href="https://x.test/r.css">)"
       R"(<link href="s.css" rel="stylesheet"><link rel="icon" href="s.css">)",
       R"(<style>p{}</style><link rel="stylesheet" href="https://x.test/r.css">)"
       R"(<link href="s.css" rel="stylesheet"><link rel="icon" href="s.css">)"},
      // The shim once, before the first own script; modules stay modules; "</script" escaped.
      {R"(<script src="//cdn.test/l.js"></script><script type="module" src="m.js"> </SCRIPT ><script src="e.js"></script>)"
       R"(<script src="/abs.js"></script><script src="m.js">x</script>)",
       R"(<script src="//cdn.test/l.js"></script>S<script type="module">let m;</script><script>'<\/script><\/script>'</script>)"
       R"(<script src="/abs.js"></script><script src="m.js">x</script>)"},
      // "data-src" ends in a word boundary and "src": its value is the script, as in main.js.
      {R"(<script data-src="no" src="e.js"></script>)", std::nullopt},
      {"<p>no files</p>", "<p>no files</p>"},
      // A file not read here, a script only a style sheet names, no index: main.js's to do.
      {R"(<script src="gone.js"></script>)", std::nullopt},
      {R"(<link rel="stylesheet" href="t.css">)", std::nullopt},
  };
  const Value files = files_of({{"s.css", "p{}"},
                                {"m.js", "let m;"},
                                {"e.js", "'</script></SCRIPT>'"},
                                {"t.css", R"(<script src="m2.js"></script>)"}});
  for (const auto& c : cases) {
    Value with_index = files;
    with_index["index.html"] = c.html;
    auto doc = face_document("f", "k1", with_index);
    if (!c.doc) {
      EXPECT_FALSE(doc) << c.html << "\n" << doc.value_or("");
      continue;
    }
    std::string wanted = *c.doc;
    if (auto s = wanted.find(">S<"); s != std::string::npos) wanted.replace(s + 1, 1, shim);
    if (wanted.starts_with("S<")) wanted.replace(0, 1, shim);
    ASSERT_TRUE(doc) << c.html;
    EXPECT_EQ(*doc, wanted) << c.html;
  }
  EXPECT_FALSE(face_document("f", "k1", files));

  // A face name cannot end the shim's script.
  EXPECT_NE(shim_of("</script>\"", "k").find(R"(face: "\u003c/script>\"",)"), std::string::npos);
}

// The document is made on the window's thread as the page is served: a
// page of tags that never close is read once, not once per tag, and a file
// put in over and over does not make a document of any size.
TEST(ZuNetFaceDocument, HostilePagesCostLittle) {
  std::string unclosed;
  for (int i = 0; i < 100'000; ++i) unclosed += "<link rel=\"stylesheet\" <script src=\"a.js\" ";
  // One script tag of many src attributes and no end tag: each is tried, and
  // each ends at the same far '>'.
  std::string sources = "<script ";
  while (sources.size() < (3u << 20)) sources += "src=\"\"";
  sources += ">";
  std::string repeated;
  for (int i = 0; i < 5'000; ++i) repeated += "<link rel=\"stylesheet\" href=\"s.css\">";
  auto made = std::async(std::launch::async, [&] {
    return std::tuple{face_document("f", "k", files_of({{"index.html", unclosed}, {"a.js", ""}})),
                      face_document("f", "k", files_of({{"index.html", sources}})),
                      face_document("f", "k", files_of({{"index.html", repeated}, {"s.css", std::string(1024, 'x')}}))};
  });
  ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a page of unclosed tags";
  const auto [open, one_tag, big] = made.get();
  EXPECT_EQ(open, unclosed);  // nothing in it matches
  EXPECT_EQ(one_tag, sources);
  EXPECT_FALSE(big);
  EXPECT_TRUE(face_document("f", "k", files_of({{"index.html", repeated.substr(0, 100 * 38)}, {"s.css", "x"}})));
}

TEST(ZuNetFaceDocument, FrameKeepsTheDocumentAsItIs) {
  const auto frame = face_frame("x", "<p class=\"a\">&amp;\r\n</p>");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"(<iframe id="x" sandbox="allow-scripts allow-forms allow-popups" )"
                    R"(srcdoc="<p class=&quot;a&quot;>&amp;amp;&#13;)" "\n" R"(</p>"></iframe>)");
  EXPECT_FALSE(face_frame("x", std::string("a\0b", 3)));
}

class ZuNetStartPage : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  zu_testing::ScopedEnv faces_env{"BRAMBLE_FACES", (dir / "faces.toml").string()};
  const std::string page = zu_net_test::read_text(zu_net_test::repo_dir() / "frontend/index.html");

  void SetUp() override {
    fs::create_directories(dir / "f");
    write_text(dir / "f/index.html", "<link rel=\"stylesheet\" href=\"s.css\"><p title=\"&\">\r\n</p><script src=\"a.js\"></script>");
    write_text(dir / "f/s.css", "p { color: red }");
    write_text(dir / "f/a.js", "let a = '</script>';");
    faces("frontend = \"" + (dir / "f").string() + "\"");
  }
  void faces(const std::string& first) {
    write_text(dir / "faces.toml", "[[face]]\nname = \"f\"\n" + first + "\n[[face]]\nname = \"g\"\nurl = \"https://g.test/\"\n");
  }

  // window.__zuFirst as the served page sets it.
  static Value answers_in(const std::string& served) {
    const std::string prefix = "<script>window.__zuFirst = ";
    const auto at = served.find(prefix);
    const auto end = at == std::string::npos ? at : std::min(served.find(";\n", at), served.find(";</script>", at));
    if (end == std::string::npos) return Value();
    auto parsed = zu_json::parse(served.substr(at + prefix.size(), end - at - prefix.size()));
    return parsed ? std::move(*parsed) : Value();
  }

  // The first face's document as the page holds it, unescaped.
  static std::optional<std::string> srcdoc_in(const std::string& served) {
    const std::string open = "<main id=\"faces\"><iframe id=\"zu-first-face\" "
                             "sandbox=\"allow-scripts allow-forms allow-popups\" srcdoc=\"";
    const auto at = served.find(open);
    if (at == std::string::npos) return std::nullopt;
    const auto end = served.find("\"></iframe></main>", at);
    if (end == std::string::npos) return std::nullopt;
    std::string doc = served.substr(at + open.size(), end - at - open.size());
    EXPECT_EQ(doc.find('"'), std::string::npos);
    for (const auto& [from, to] : {std::pair{"&quot;", "\""}, {"&#13;", "\r"}, {"&amp;", "&"}}) {
      for (auto i = doc.find(from); i != std::string::npos; i = doc.find(from, i + 1)) doc.replace(i, std::strlen(from), to);
    }
    return doc;
  }
};

TEST_F(ZuNetStartPage, HoldsTheFirstFacesFrameAndItsKeyInsteadOfItsFiles) {
  const std::string served = first_start_page(page);
  const Value answers = answers_in(served);
  EXPECT_EQ(answers.member("faces").member("ok"), true) << served.substr(0, 2000);
  EXPECT_EQ(answers.member("files"), Value::object());
  EXPECT_EQ(answers.member("frame").member("face"), "f");
  EXPECT_EQ(answers.member("frame").member("id"), "zu-first-face");
  const std::string* key = answers.member("frame").member("key").if_string();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto doc = srcdoc_in(served);
  ASSERT_TRUE(doc) << served;
  const Value files = files_of({{"index.html", zu_net_test::read_text(dir / "f/index.html")},
                                {"s.css", "p { color: red }"},
                                {"a.js", "let a = '</script>';"}});
  EXPECT_EQ(doc, face_document("f", *key, files));
  EXPECT_NE(doc->find("<p title=\"&\">\r\n</p>"), std::string::npos) << *doc;

  // The script comes before the first link and holds no "<"; it keeps the bind.
  const auto script = served.find("<script>window.__zuFirst");
  const auto script_end = served.find("</script>", script);
  EXPECT_LT(script_end, served.find("<link"));
  EXPECT_EQ(served.substr(script + 8, script_end - script - 8).find('<'), std::string::npos);
  EXPECT_NE(served.find("first.port = event.ports[0];"), std::string::npos);
  // Otherwise the page is as it was.
  std::string rest = served;
  rest.erase(script, script_end + 9 - script);
  const auto frame = rest.find("<iframe");
  rest.erase(frame, rest.find("</iframe>") + 9 - frame);
  EXPECT_EQ(rest, page);

  // Each serving has a key of its own.
  EXPECT_NE(answers_in(first_start_page(page)).member("frame").member("key"), *key);
}

// Where the frame cannot be made here, the page gets what it got before:
// the files that were read, for main.js to build the face from.
TEST_F(ZuNetStartPage, WithoutTheFrameTheFilesAreGiven) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string page;
    std::size_t files;  // of face f given
  };
  const Case cases[] = {
      {"a page with no place for it", [] {}, "<head></head><main>", 3},
      {"a file missing", [&] { fs::remove(dir / "f/s.css"); }, page, 2},
      {"a NUL in a file", [&] { write_text(dir / "f/a.js", std::string("a\0b", 3)); }, page, 3},
      {"no index.html", [&] { fs::remove(dir / "f/index.html"); }, page, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    const std::string served = first_start_page(c.page);
    EXPECT_EQ(served.find("<iframe"), std::string::npos) << c.what;
    EXPECT_EQ(served.find("first.port"), std::string::npos) << c.what;
    const Value answers = answers_in(served);
    EXPECT_TRUE(answers.member("frame").is_null()) << c.what;
    EXPECT_EQ(answers.member("files").member("f").size(), c.files) << c.what << ": " << answers;
  }

  // A face shown by its address has no files and no frame made here.
  faces("url = \"https://f.test/\"");
  const std::string served = first_start_page(page);
  EXPECT_EQ(served.find("<iframe"), std::string::npos);
  EXPECT_EQ(answers_in(served).member("files"), Value::object());
  EXPECT_TRUE(answers_in(served).member("frame").is_null());
}

}  // namespace
}  // namespace bramble_native
