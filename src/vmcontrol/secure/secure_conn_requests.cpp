// The peer's requests: letting them run within the connection's and the program's bounds,
// queueing the rest, parking those that wait for room, and the look for an idle connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task_group.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/requests/dispatch.h"
#include "vmcontrol/secure/detail/deadlines.h"
#include "vmcontrol/secure/detail/secure_conn_shared.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {

using secure_conn_detail::Deadlines;
using secure_conn_detail::KeptRoom;
using secure_conn_detail::Pending;
using secure_conn_detail::request_threads;
using secure_conn_detail::t_running_here;
using secure_conn_detail::ull;

namespace {

// The requests all connections run now, each on a thread.
std::atomic<std::size_t> g_running{0};

// One of the program's places for a request; a connection that runs none (`first`) always
// gets one, so that no connection is kept from its first request by the others.
bool take_place(bool first) {
  std::size_t n = g_running.load();
  do {
    if (!first && n >= kProgramRequests) return false;
  } while (!g_running.compare_exchange_weak(n, n + 1));
  return true;
}

void give_place() { g_running.fetch_sub(1); }

}  // namespace

namespace secure_conn_detail {

base::TaskGroup& request_threads() {
  // Never destroyed: a request may still end while the program exits. Each thread is kept
  // kRequestThreadLinger for the next task.
  static base::TaskGroup* group = new base::TaskGroup(base::TaskGroup::kUnbounded, kRequestThreadLinger);
  return *group;
}

}  // namespace secure_conn_detail

base::Error requests_busy_error(const NamespacedType& type) {
  return coded_error(std::string(kConnectionBusy),
                     type.to_string() +
                         ": the program runs as many requests as it may for all its peers; send the "
                         "request again once the replies before it have been read");
}

std::size_t program_requests() { return g_running.load(); }

std::size_t SecureConn::requests_running() const {
  std::lock_guard lock(requests_.mu);
  return requests_.running + requests_.queued.size();
}

std::size_t SecureConn::requests_parked() const {
  std::lock_guard lock(requests_.mu);
  return requests_.parked;
}

bool SecureConn::admit(std::shared_ptr<Pending>& pending) {
  std::unique_lock lock(requests_.mu);
  if (requests_.running >= secure_conn_detail::Requests::kMaxRunning) {
    requests_.queued.push_back(std::move(pending));
    return false;
  }
  if (!take_place(requests_.running == 0)) {
    lock.unlock();
    refuse_request(pending->req, requests_busy_error(pending->req.type));
    budget_->give_in(pending->charge);
    return false;
  }
  ++requests_.running;
  return true;
}

void SecureConn::run_request_here(std::shared_ptr<Pending> pending) {
  pending->req.conn.conn = shared_from_this();
  leave_reading();
  t_running_here = this;
  run_guarded(pending->req, *handlers_, [this](Request& r) { return filter_request(r); });
  t_running_here = nullptr;
  // A request queued behind it goes to a thread of its own: this one reads.
  if (auto next = request_ended(pending->req, pending->charge)) start_request(std::move(next));
}

void SecureConn::start_request(std::shared_ptr<Pending> pending) {
  // The request shares the connection, so the task may use it whatever becomes of the reading.
  pending->req.conn.conn = shared_from_this();
  auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
  start_request_task(request_threads(),
                     [self, pending = std::move(pending)]() mutable { self->run_requests(std::move(pending)); });
}

void SecureConn::run_requests(std::shared_ptr<Pending> pending) {
  while (pending) {
    pending->req.conn.conn = shared_from_this();
    run_guarded(pending->req, *handlers_, [this](Request& r) { return filter_request(r); });
    pending = request_ended(pending->req, pending->charge);
  }
}

std::shared_ptr<Pending> SecureConn::request_ended(Request& req, std::size_t frame_charge) {
  KeptRoom kept;
  {
    std::lock_guard lock(rooms_.mu);
    if (auto it = rooms_.by_request.find(req.id); it != rooms_.by_request.end()) {
      kept = it->second;
      rooms_.by_request.erase(it);
    }
  }
  budget_->release(kept.room);
  std::unique_lock lock(requests_.mu);
  if (kept.parked != 0) {
    // It waits for its room as data: its place and its thread go to others meanwhile.
    ++requests_.parked;
    lock.unlock();
    req.conn.release();
    park(std::make_shared<Pending>(Pending{std::move(req), frame_charge}), kept.parked);
    lock.lock();
  } else {
    lock.unlock();
    budget_->give_in(frame_charge);
    lock.lock();
  }
  if (!requests_.queued.empty()) {
    auto next = std::move(requests_.queued.front());
    requests_.queued.pop_front();
    return next;
  }
  --requests_.running;
  give_place();
  if (requests_.running == 0 && requests_.parked == 0) requests_.idle.notify_all();
  return nullptr;
}

void SecureConn::park(std::shared_ptr<Pending> pending, std::size_t bytes) {
  auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
  if (budget_->when_room(bytes, [self, pending](std::optional<ConnectionBudget::Room> room) {
        self->resume(pending, room);
      })) {
    return;
  }
  // No resumer is to be had: this thread waits for the room itself.
  get_logger().error("conn %llu: no thread to wait for room on; request %u waits on its own", ull(id_),
                     pending->req.id);
  ConnectionBudget::Room room;
  resume(pending, budget_->grow(room, bytes) ? std::optional(room) : std::nullopt);
}

void SecureConn::resume(const std::shared_ptr<Pending>& pending, std::optional<ConnectionBudget::Room> room) {
  if (!room) {
    // The connection has closed: the request goes unanswered, as every request then does.
    budget_->give_in(pending->charge);
    std::lock_guard lock(requests_.mu);
    --requests_.parked;
    if (requests_.running == 0 && requests_.parked == 0) requests_.idle.notify_all();
    return;
  }
  {
    std::lock_guard lock(rooms_.mu);
    rooms_.by_request[pending->req.id] = KeptRoom{*room, room->bytes, 0};
  }
  std::unique_lock lock(requests_.mu);
  --requests_.parked;
  // It was let in before: it is never refused now, but waits before the requests queued now
  // while the connection's (or the program's) places are all taken; a connection that runs
  // none always has one.
  if (requests_.running >= secure_conn_detail::Requests::kMaxRunning || !take_place(requests_.running == 0)) {
    requests_.queued.push_front(pending);
    return;
  }
  ++requests_.running;
  lock.unlock();
  start_request(pending);
}

base::Result<void> SecureConn::reserve_reply(std::uint32_t request_id, std::size_t bytes) {
  // Only the request's own thread takes room for its reply, so the room is out of the table
  // while it is asked for.
  KeptRoom kept;
  {
    std::lock_guard lock(rooms_.mu);
    if (auto it = rooms_.by_request.find(request_id); it != rooms_.by_request.end()) {
      kept = it->second;
      rooms_.by_request.erase(it);
    }
  }
  auto keep = [&] {
    std::lock_guard lock(rooms_.mu);
    rooms_.by_request[request_id] = kept;
  };
  // What was taken before it ran again serves its asks first.
  const std::size_t ahead = std::min(kept.ahead, bytes);
  kept.ahead -= ahead;
  bytes -= ahead;
  if (bytes == 0) {
    keep();
    return {};
  }
  switch (budget_->try_grow(kept.room, bytes)) {
    case ConnectionBudget::Grown::taken: keep(); return {};
    case ConnectionBudget::Grown::closed: budget_->release(kept.room); return base::fail(conn_closed_error());
    case ConnectionBudget::Grown::later: break;
  }
  // It is parked: all it asked goes back now and is taken at once before it runs again.
  kept.parked = kept.room.bytes + bytes;
  budget_->release(kept.room);
  keep();
  return base::fail(coded_error(std::string(kConnectionBusy), "the reply waits for room"));
}

bool SecureConn::holds_nothing() {
  {
    std::lock_guard lock(requests_.mu);
    if (requests_.running != 0 || !requests_.queued.empty() || requests_.parked != 0) return false;
  }
  {
    std::lock_guard lock(reply_mutex_);
    if (!reply_channels_.empty()) return false;
  }
  return streams_.size() == 0 && budget_->held() == 0;
}

void SecureConn::look_idle_at(std::chrono::steady_clock::time_point at) {
  std::weak_ptr<Connection> weak = weak_from_this();
  std::lock_guard lock(idle_.mu);
  if (idle_.ended) return;
  idle_.look_at = at;
  idle_.look = Deadlines::get().add(at, [weak] {
    if (auto self = std::static_pointer_cast<SecureConn>(weak.lock())) self->look_idle();
  });
}

void SecureConn::look_idle() {
  {
    std::lock_guard lock(idle_.mu);
    idle_.look = 0;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto last =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(idle_.last_message.load()));
  if (!holds_nothing()) {
    look_idle_at(now + idle_deadline_);
    return;
  }
  if (now - last < idle_deadline_) {
    look_idle_at(last + idle_deadline_);
    return;
  }
  get_logger().info("conn %llu: ending the connection: it held nothing and was sent nothing for %llds", ull(id_),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(idle_deadline_).count()));
  (void)conn_->send_close(kCloseGoingAway);
  conn_->close();
}

void SecureConn::stop_idle_looks() {
  std::chrono::steady_clock::time_point at;
  std::uint64_t look = 0;
  {
    std::lock_guard lock(idle_.mu);
    idle_.ended = true;
    at = idle_.look_at;
    look = std::exchange(idle_.look, 0);
  }
  if (look != 0) (void)Deadlines::get().cancel(at, look);
}

}  // namespace vmcontrol
