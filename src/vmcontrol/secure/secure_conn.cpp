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
#include "vmcontrol/users/records.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {

namespace secure_conn_detail {

constinit thread_local const SecureConn* t_running_here = nullptr;
constinit thread_local const SecureConn* t_serving = nullptr;

}  // namespace secure_conn_detail

using secure_conn_detail::t_serving;
using secure_conn_detail::ull;

namespace {

struct ConnClosedMark {};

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

base::Error conn_closed_error() {
  static const auto mark = std::make_shared<const ConnClosedMark>();
  return base::Error("connection closed").with_attachment(mark);
}

bool is_conn_closed(const base::Error& err) { return err.attachment<ConnClosedMark>() != nullptr; }

base::Error conn_already_serving_error() { return base::Error("SecureConn already being served"); }

base::Error connection_busy_error(const NamespacedType& type) {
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
      request_blacklist_(std::move(handover.blacklist)) {}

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
    std::unique_lock lock(out_mu_);
    wake_sender(lock);
  }

  {
    std::lock_guard lock(reading_mu_);
    reading_held_ = true;
  }
  // serve()'s thread reads first, and watches the reading while another thread has it.
  const SecureConn* const was_serving = std::exchange(t_serving, this);
  read_frames();
  watch_reading();
  t_serving = was_serving;
  base::Error read_error;
  {
    std::lock_guard lock(reading_mu_);
    read_error = read_error_;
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
  num_sending_.fetch_add(kClosingShift);
  for (int i = 0; i < 20 && num_sending_.load() != kClosingShift; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::unique_lock lock(out_mu_);
    out_closed_ = true;
    wake_sender(lock);
  }
  space_cv_.notify_all();
  end_writer();
  // Nothing waits for room any more: the replies it would make cannot go.
  budget_->close();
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

void SecureConn::wait_finished() const {
  // In the order in which each may start the next.
  tasks_.wait_idle();
  readers_.wait_idle();
  watchers_.wait_idle();
  sender_.wait_idle();
  writer_.wait_idle();
}

}  // namespace vmcontrol
