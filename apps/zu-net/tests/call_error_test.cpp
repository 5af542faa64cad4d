// Call errors: the text each kind renders to, and a worker that throws.

#include "bramble_native/call_error.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "bramble_native/runtime.hpp"
#include "zu_json/json.hpp"

namespace bramble_native {
namespace {

using Kind = CallError::Kind;

TEST(ZuNetCallError, TextOfEachForm) {
  // Returned values are rendered as compact JSON, so the string keeps its quotes and the object
  // has no spaces. An unreachable call joins the texts of its failures with "; ", each with its
  // own context in front, and an empty list leaves just the prefix with its trailing space.
  const std::pair<CallError, std::string> cases[] = {
      {CallError::of(Kind::Proof, "proof", "no key"), "proof: no key"},
      {CallError::plain(Kind::Request, "test.cell has no op Nope"), "test.cell has no op Nope"},
      {CallError::returned_value(zu_json::Value("not found")), "\"not found\""},
      {CallError::returned_value(zu_json::parse(R"({"code":4,"why":"é"})").value()), R"({"code":4,"why":"é"})"},
      {CallError::unreachable("a", {CallError::of(Kind::Connection, "127.0.0.1:1", "refused"),
                                    CallError::of(Kind::Lookup, "net.find", "NotFound")}),
       "a unreachable: 127.0.0.1:1: refused; net.find: NotFound"},
      {CallError::unreachable("a", {}), "a unreachable: "},
      {CallError::thrown("a blocking task failed: boom"), "a blocking task failed: boom"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(ZuNetCallError, AWorkerThatThrowsGivesAnInternalError) {
  Runtime runtime;
  std::promise<CallAnswer> promise;
  auto answered = promise.get_future();
  // The worker function throws instead of returning an answer. The runtime has to turn that into a
  // CallAnswer and still run the second callback, otherwise the promise is never filled.
  runtime.spawn_blocking([]() -> CallAnswer { throw std::runtime_error("boom"); },
                         [&promise](CallAnswer answer) { promise.set_value(std::move(answer)); });
  // The wait has a bound, so an answer that gets lost fails the test here instead of blocking in
  // get().
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const CallAnswer answer = answered.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Internal);
  EXPECT_EQ(answer.error().text(), "a blocking task failed: boom");
}

}  // namespace
}  // namespace bramble_native
