/*
 * Runs an HTTP exchange on a worker thread while the caller pulls the body. send_streamed installs
 * two callbacks: one passes the head through a one-slot channel that send_streamed waits on, the
 * other pushes body pieces into a bounded channel that BodyStream::read drains. Both sides share
 * one State, whose mutex guards the closing error and the reader's close flag. The worker holds
 * only a raw pointer to State, so State must outlive the thread.
 */
#include "net/http/streamed_response.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/thread.h"

namespace http {

namespace {

// Pieces buffered between the worker and the reader; bounds the memory a slow reader costs.
constexpr std::size_t kBufferedPieces = 16;

}  // namespace

struct BodyStream::State {
  std::shared_ptr<const Client> client;
  ClientRequest request;
  // The head (or the error before it), sent exactly once by the worker.
  base::Channel<base::Result<ClientResponse>> head{1};
  base::Channel<std::string> pieces{kBufferedPieces};
  std::mutex mu;
  std::optional<base::Error> broken;  // guarded by mu: the error that ended the exchange after its head
  bool closed_by_reader = false;      // guarded by mu
  std::string current;                // reader side only
  std::size_t current_pos = 0;        // reader side only
  bool head_sent = false;              // worker thread only
  std::thread worker;
};

BodyStream::BodyStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

BodyStream::~BodyStream() {
  // Closing comes before the join: a worker blocked on a full channel would otherwise never
  // finish.
  close();
  if (state_->worker.joinable()) state_->worker.join();
}

void BodyStream::close() {
  {
    std::lock_guard lock(state_->mu);
    // Set before the channel closes, so a read woken by the closing returns 0 and not the error of
    // the aborted exchange.
    state_->closed_by_reader = true;
  }
  state_->pieces.close();
}

base::Result<std::size_t> BodyStream::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed_by_reader) return 0;
  }
  // A loop, so that an empty piece is skipped and not returned as 0, which means the end.
  while (s.current_pos >= s.current.size()) {
    std::optional<std::string> next = s.pieces.recv();
    if (!next) {
      std::lock_guard lock(s.mu);
      if (s.broken && !s.closed_by_reader) return base::fail(*s.broken);
      return 0;
    }
    s.current = std::move(*next);
    s.current_pos = 0;
  }
  std::size_t n = std::min(buf.size(), s.current.size() - s.current_pos);
  std::memcpy(buf.data(), s.current.data() + s.current_pos, n);
  s.current_pos += n;
  return n;
}

base::Result<std::string> BodyStream::read_all() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

base::Result<StreamedResponse> send_streamed(std::shared_ptr<const Client> client, ClientRequest request) {
  if (request.on_head || request.body_sink) {
    return base::fail_code("bad-request", "a streamed request brings no head or body callbacks of its own");
  }
  auto state = std::make_shared<BodyStream::State>();
  state->client = std::move(client);
  state->request = std::move(request);
  BodyStream::State* s = state.get();
  s->request.on_head = [s](const ClientResponse& head) {
    s->head_sent = true;
    ClientResponse copy;
    copy.status = head.status;
    copy.header = head.header;
    copy.url = head.url;
    s->head.send(std::move(copy));
    return true;
  };
  // The result of send goes back to the client, so a channel closed by the reader stops the
  // exchange.
  s->request.body_sink = [s](std::string_view piece) { return s->pieces.send(std::string(piece)); };
  auto worker = base::start_thread("an HTTP download's exchange", [s] {
    auto res = s->client->send(s->request);
    if (!res) {
      if (!s->head_sent) {
        s->head.send(std::unexpected(res.error()));
      } else {
        std::lock_guard lock(s->mu);
        s->broken = res.error();
      }
    }
    // Must follow the store to broken: a reader that finds the channel closed checks broken at
    // once and would take a late error for a normal end.
    s->pieces.close();
  });
  if (!worker) return base::fail_code("transport", "cannot start the exchange: " + worker.error().text());
  s->worker = std::move(*worker);
  auto head = state->head.recv();
  if (!head || !*head) {
    // No BodyStream exists on this path to join the thread, and destroying a joinable std::thread
    // terminates the program.
    if (state->worker.joinable()) state->worker.join();
    if (!head) return base::fail_code("transport", "the exchange ended without a response");
    return std::unexpected(head->error());
  }
  StreamedResponse out;
  out.status = (*head)->status;
  out.header = std::move((*head)->header);
  out.url = std::move((*head)->url);
  out.body = std::make_unique<BodyStream>(std::move(state));
  return out;
}

}  // namespace http
