// The failure report and the dispatch.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "cli_test_support.hpp"
#include "zu_iam/main/entry.hpp"

namespace zu_iam::main {
namespace {

TEST(ZuIamErrorReport, NoCauseIsOneLine) {
  EXPECT_EQ(error_report(zu::Error("wallet is full (1024 entries)")), "Error: wallet is full (1024 entries)\n");
}

TEST(ZuIamErrorReport, OneCauseIsIndentedFourSpaces) {
  // context() puts a new message on top: the latest one becomes the headline and the original
  // error moves down into the causes.
  zu::Error e = zu::Error("Odd number of digits").context("parsing --requester");
  EXPECT_EQ(error_report(e), "Error: parsing --requester\n\nCaused by:\n    Odd number of digits\n");
}

TEST(ZuIamErrorReport, SeveralCausesAreNumberedNearestFirst) {
  // The contexts are added from the inside out, so the report reads in reverse: the last one added
  // is the headline and the original error has the highest number.
  zu::Error e = zu::Error("No such file or directory (os error 2)").context("reading x").context("loading roots");
  EXPECT_EQ(error_report(e),
            "Error: loading roots\n\nCaused by:\n    0: reading x\n    1: No such file or directory (os error 2)\n");
}

TEST(ZuIamErrorReport, MultiLineCausesContinueIndented) {
  EXPECT_EQ(error_report(zu::Error("a\nb").context("top")), "Error: top\n\nCaused by:\n    a\n    b\n");
  // A numbered cause continues under its text, not under its number: four spaces plus the three
  // characters of "1: " make seven.
  EXPECT_EQ(error_report(zu::Error("a\nb").context("mid").context("top")),
            "Error: top\n\nCaused by:\n    0: mid\n    1: a\n       b\n");
}

// Messages carry texts read from files and from the mesh: a control
// character in any of them is shown as an escape, line breaks stay.
TEST(ZuIamErrorReport, ControlCharactersAreShownAsEscapes) {
  EXPECT_EQ(error_report(zu::Error("a\x1b[2J\nb\x07").context("top\x1b]0;x\x07")),
            "Error: top\\u{1b}]0;x\\u{7}\n\nCaused by:\n    a\\u{1b}[2J\n    b\\u{7}\n");
  // A tab is left as it is, unlike the other control characters above.
  EXPECT_EQ(error_report(zu::Error("tab\there")), "Error: tab\there\n");
}

TEST(ZuIamErrorReport, IndexesAreRightAlignedInFiveColumns) {
  zu::Error e("c11");
  // Adds c10 down to c0 around c11. c0 ends up as the headline and c1 to c11 are causes 0 to 10,
  // so c10 has index 9 and c11 index 10, just where the number grows to two digits.
  for (int i = 10; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  std::string report = error_report(e);
  EXPECT_NE(report.find("\n    9: c10\n   10: c11\n"), std::string::npos) << report;
}

// Takes a command line through parsing and dispatch on a runtime of its own. The line must be one
// that parses.
Outcome run(const std::string& line) {
  auto parsed = Cli::from_arg_matches(testing::argv_of(line));
  EXPECT_TRUE(parsed) << line;
  Runtime runtime;
  return runtime.block_on(dispatch(*parsed));
}

TEST(ZuIamDispatch, AttestAndAccountReachTheirHandlers) {
  Outcome missing = run("attest verify /nonexistent/attestation.json");
  // Stops the test here on any other outcome, since std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<zu::Error>(missing));
  EXPECT_EQ(error_report(std::get<zu::Error>(missing)),
            "Error: reading /nonexistent/attestation.json\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // The account command opens the account vault first; a data directory
  // that cannot exist stops it there, before any network step.
  Outcome account = run("account devices --data-dir /dev/null/data");
  // /dev/null is not a directory, so nothing can be created beneath it, whatever rights the test
  // runs with.
  ASSERT_TRUE(std::holds_alternative<zu::Error>(account));
  EXPECT_NE(std::get<zu::Error>(account).message().find("/dev/null/data"), std::string::npos)
      << std::get<zu::Error>(account).message();
}

TEST(ZuIamRuntime, WorkersRunBlockingWork) {
  Runtime runtime;
  // The lambda needs a name: the coroutine reaches `runtime` through the lambda object's captures,
  // so that object must live until block_on returns.
  auto task = [&]() -> boost::asio::awaitable<int> {
    std::promise<int> p;
    auto f = p.get_future();
    boost::asio::post(runtime.workers(), [&p] { p.set_value(7); });
    // This blocks the thread that runs the coroutine. It can only return if the posted work runs
    // on another thread; on the same one the test would hang. It also keeps `p` alive until the
    // worker has set it.
    co_return f.get();
  };
  EXPECT_EQ(runtime.block_on(task()), 7);
}

}  // namespace
}  // namespace zu_iam::main
