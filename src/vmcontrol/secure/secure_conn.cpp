// The connection's making from the handshake's hand-over, its errors and request names, serving and closing.
#include "vmcontrol/secure/secure_conn.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "vmcontrol/logger/logger.h"
#include "vmcontrol/secure/detail/secure_conn_shared.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {

namespace secure_conn_detail {

constinit thread_local const SecureConn* t_running_here = nullptr;
constinit thread_local const SecureConn* t_serving = nullptr;

}  // namespace secure_conn_detail

using secure_conn_detail::t_serving;
using secure_conn_detail::ull;

namespace {

constexpr std::int32_t kClosingShift = -0x40000000;

struct Rewrite {
  std::string_view from_ns, from_target, to_ns, to_target;
};
constexpr Rewrite kRewrites[] = {
    {"fs", "drives", "drives", "list"},         {"fs", "create_drive", "drives", "create"},
    {"fs", "attach_drive", "drives", "attach"}, {"fs", "detach_drive", "drives", "detach"},
    {"fs", "resize_drive", "drives", "resize"}, {"fs", "drive_satuts", "drives", "status"},
    {"fs", "drive_usage", "drives", "usage"},
};

}  // namespace

base::Error conn_closed_error() { return base::Error("connection closed"); }

base::Error conn_already_serving_error() { return base::Error("SecureConn already being served"); }

base::Error connection_busy_error(const NamespacedType& type, ConnectionBudget::Full whose) {
  if (whose == ConnectionBudget::Full::program) {
    return coded_error(std::string(kConnectionBusy),
                       type.to_string() + ": the program holds as much as it may for all its peers, and this "
                                          "connection its fair share of it; send the request again once the replies "
                                          "before it have been read");
  }
  return coded_error(std::string(kConnectionBusy),
                     type.to_string() + ": the connection holds as much as it may for its peer; send the request "
                                        "again once the replies before it have been read");
}

bool rewrite_request(NamespacedType& type) {
  for (const auto& r : kRewrites) {
    if (type.namespace_ == r.from_ns && type.target == r.from_target) {
      type = NamespacedType{std::string(r.to_ns), std::string(r.to_target)};
      return true;
    }
  }
  return false;
}

std::shared_ptr<SecureConn> SecureConn::create(Handover handover) {
  return std::shared_ptr<SecureConn>(new SecureConn(std::move(handover)));
}

SecureConn::SecureConn(Handover handover)
    : sealer_(std::move(handover.sealer)),
      opener_(std::move(handover.opener)),
      id_(handover.id),
      handlers_(std::make_shared<const HandlerMap>(std::move(handover.handlers))),
      sess_(std::move(handover.session)),
      conn_(std::move(handover.conn)),
      tcli_(std::move(handover.client)),
      request_whitelist_(std::move(handover.whitelist)),
      request_blacklist_(std::move(handover.blacklist)),
      idle_deadline_(handover.idle_deadline) {}

SecureConn::~SecureConn() = default;

std::shared_ptr<UserInfo> SecureConn::get_user() const { return sess_ ? sess_->user : nullptr; }

base::Result<std::shared_ptr<Stream>> SecureConn::make_stream(std::uint32_t id, StreamDirection direction) {
  return streams_.open(shared_from_this(), id, direction);
}

// --- serving and shutting down ---

base::Result<void> SecureConn::serve() {
  if (is_serving_.exchange(1) == 1) return base::fail(conn_already_serving_error());
  auto self = std::static_pointer_cast<SecureConn>(shared_from_this());
  {
    // What was queued before serving goes now.
    std::unique_lock lock(send_.mu);
    wake_sender(lock);
  }

  {
    std::lock_guard lock(reading_.mu);
    reading_.held = true;
  }
  // What arrives counts against the budget as it arrives, and a frame longer than the whole
  // budget, which could never be held, is refused at its head. Only the reader of the moment
  // is called, and the frame's bytes go back once it is whole (what it becomes holds its own).
  conn_->set_read_limit(budget_->limit());
  // A frame that has begun is ended with the connection when its bytes stop coming.
  conn_->set_frame_deadline(kFrameProgressDeadline);
  // A reader that waits for room stops reading its socket, so it looks at the socket meanwhile:
  // a peer that has left ends the connection and gives back what it held, rather than holding
  // it, and keeping everybody's room, for as long as the program runs. A peer whose bytes wait
  // behind the ones not taken cannot be seen to leave (its end comes after them): a frame that
  // waits kRoomWait for room ends the connection as a peer that takes nothing for as long does.
  conn_->set_arrival([this](std::size_t n) {
    const auto since = std::chrono::steady_clock::now();
    // Replies held back go before the reading waits for room, which they may hold.
    if (!budget_->wait_in(
            n,
            [this] {
              if (send_.has_corked.load()) flush_corked();
            },
            [this, since] {
              return conn_->peer_gone() || std::chrono::steady_clock::now() - since >= Reading::kRoomWait;
            })) {
      return false;
    }
    reading_.arriving += n;
    return true;
  });
  // An authenticated connection that holds nothing and is sent nothing is ended in time.
  const auto now = std::chrono::steady_clock::now();
  idle_.last_message.store(now.time_since_epoch().count());
  look_idle_at(now + idle_deadline_);
  // serve()'s thread reads first, and watches the reading while another thread has it.
  const SecureConn* const was_serving = std::exchange(t_serving, this);
  read_frames();
  watch_reading();
  t_serving = was_serving;
  base::Error read_error;
  {
    std::lock_guard lock(reading_.mu);
    read_error = reading_.error;
  }

  auto code = close_error_code(read_error);
  if (code == kCloseNormalClosure) {
    if (auto user = get_user()) {
      get_logger().info_with_context(Context{user->id}, "conn %llu: Connection closed by user %s", ull(id_),
                                     user->account_name.c_str());
    } else {
      get_logger().info("conn %llu: Connection closed", ull(id_));
    }
  } else {
    get_logger().error("conn %llu: error reading input: %s", ull(id_), read_error.text().c_str());
  }
  shut_down(read_error);
  std::uint32_t serving = 1;
  is_serving_.compare_exchange_strong(serving, 0);
  return base::fail(read_error);
}

void SecureConn::shut_down(const base::Error& read_error) {
  stop_idle_looks();
  num_sending_.fetch_add(kClosingShift);
  for (int i = 0; i < 20 && num_sending_.load() != kClosingShift; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::unique_lock lock(send_.mu);
    send_.closed = true;
    wake_sender(lock);
  }
  send_.space.notify_all();
  end_writer();
  // Nothing waits for room any more: the replies it would make cannot go.
  budget_->close();
  conn_->set_arrival(nullptr);
  budget_->give_in(std::exchange(reading_.arriving, 0));
  close_all_streams();
  clear_reply_channels();
  if (!close_error_code(read_error)) {
    auto payload = format_close_message(kCloseGoingAway, "encountered unrecoverable error while reading messages");
    if (auto written = conn_->write_message(kCloseMessage, payload); !written) {
      get_logger().error("failed to send WebSocket close message: %s", written.error().text().c_str());
    }
  }
}

void SecureConn::close_all_streams() {
  // Emptying the table also breaks the cycle connection -> table -> stream -> connection.
  for (const auto& stream : streams_.close_all_reads()) {
    get_logger().info("conn %llu: closing stream %u", ull(id_), stream->id());
    if (auto closed = stream->close_write(); !closed) {
      get_logger().error("conn %llu: failed to close write for stream %u: %s", ull(id_), stream->id(),
                         closed.error().text().c_str());
    }
  }
}

void SecureConn::clear_reply_channels() {
  std::lock_guard lock(reply_mutex_);
  for (auto& [rid, slot] : reply_channels_) slot->try_send(ReplyOrError{nullptr, conn_closed_error()});
  reply_channels_.clear();
}

base::Result<void> SecureConn::close() {
  conn_->close();
  return {};
}

void SecureConn::wait_finished() {
  // In the order in which each may start the next.
  {
    std::unique_lock lock(requests_.mu);
    requests_.idle.wait(lock,
                        [&] { return requests_.running == 0 && requests_.queued.empty() && requests_.parked == 0; });
  }
  {
    std::unique_lock lock(reading_.mu);
    reading_.readers_done.wait(lock, [&] { return reading_.readers == 0; });
  }
  watchers_.wait_idle();
  sender_.wait_idle();
  writer_.wait_idle();
}

}  // namespace vmcontrol
