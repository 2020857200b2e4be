// A response whose body is pulled by the caller as it arrives, for bodies too large to hold
// in memory (downloads). The exchange runs on a worker thread that hands body pieces over a
// bounded channel; reading blocks until the next piece arrives, and closing the body early
// aborts the exchange.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "net/http/client.h"

namespace http {

// The unread body of a StreamedResponse. One reader at a time; close() may be called from any
// thread and wakes a blocked read().
class BodyStream {
 public:
  struct State;
  explicit BodyStream(std::shared_ptr<State> state);
  // Closes the stream and waits for the exchange to end.
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Fills the front of `buf`; 0 at the end of the body. When the exchange broke off before
  // the end (a reset, a short body), the read after the last piece gives that error instead.
  // After close(), reads give 0.
  base::Result<std::size_t> read(std::span<char> buf);
  // The rest of the body.
  base::Result<std::string> read_all();
  // Gives up on the rest of the body: the exchange is aborted unless it has already ended.
  // Idempotent.
  void close();

 private:
  std::shared_ptr<State> state_;
};

struct StreamedResponse {
  int status = 0;
  Header header;
  std::string url;  // the URL that answered, after redirects
  std::unique_ptr<BodyStream> body;
};

// Sends `request` (whose body_sink and on_head must be unset) and returns once the head of the
// response has arrived, or with the error that came before it. `client` is kept alive until
// the exchange has ended.
base::Result<StreamedResponse> send_streamed(std::shared_ptr<const Client> client, ClientRequest request);

}  // namespace http
