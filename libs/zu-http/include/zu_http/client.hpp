#pragma once
// Exchanges as coroutines on the caller's executor (one thread or a strand,
// as for any Asio object). Beast and Asio SSL stay inside the library.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zu/expected.hpp"
#include "zu_http/request.hpp"

namespace zu_http {

// Sends the request and reads the whole answer within `limits`.
boost::asio::awaitable<zu::Expected<Answer, Failure>> exchange(Request request, Limits limits);

// The body of an answer, read as it arrives (an event stream) for as long as
// the server keeps it coming. Closes the connection when destroyed.
class BodyReader {
 public:
  struct Read {
    enum class Kind { Data, End, Stalled, Cancelled, Failed };
    Kind kind = Kind::End;
    std::size_t size = 0;  // Data: bytes placed at the start of the buffer
    std::string cause;     // Failed: the transport's text
  };

  struct Impl;
  explicit BodyReader(std::unique_ptr<Impl> impl);
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // The next bytes into `into`, waiting at most `idle` for them (Stalled
  // after that). Bytes that came with the end or a failure are handed out
  // first; the end or failure follows at the next read.
  boost::asio::awaitable<Read> read_some(std::span<char> into, std::chrono::milliseconds idle);
  // Ends a pending or the next read with Cancelled; on the reader's executor.
  void cancel();

 private:
  std::unique_ptr<Impl> impl_;
};

struct OpenAnswer {
  unsigned status = 0;
  std::string reason;
  std::unique_ptr<BodyReader> body;  // not read yet
};

// Sends the request and reads the answer's head within `limits` (max_body
// does not apply: the body's bounds are the reader's).
boost::asio::awaitable<zu::Expected<OpenAnswer, Failure>> open(Request request, Limits limits);

}  // namespace zu_http
