// One running instance per user: the first launch holds an exclusive flock on
// "<dir>/<id>.lock" and listens on "<dir>/<id>.sock"; a later launch finds the lock taken,
// sends its arguments and working folder over the socket, and is told it may end. The lock
// goes with the holder's process, so a crashed instance never leaves it taken.
//
// Wire format, one JSON line each way: {"args":[...],"working_dir":"..."} then {"ok":true},
// with "url" beside "ok" when the holder gives its address (a program without a window, whose
// later launch has nothing to bring forward). Only processes of the same user are served.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "shell/desktop.h"
#include "shell/unix_socket.h"

namespace shell {

// Error code of acquire() when another instance holds the lock.
inline constexpr std::string_view kErrInstanceRunning = "instance-running";

class InstanceLock {
 public:
  using Handler = std::function<void(SecondLaunch)>;

  // Takes the lock and starts listening; `on_second_launch` is called on the lock's own
  // thread for every later launch. Fails with kErrInstanceRunning when the lock is held.
  static base::Result<std::unique_ptr<InstanceLock>> acquire(const std::filesystem::path& dir,
                                                             std::string_view id,
                                                             Handler on_second_launch);
  // Takes the lock and listens, but answers no launch until serve() is called: a later launch
  // that arrives meanwhile waits in the socket's queue instead of being told to end unheard.
  static base::Result<std::unique_ptr<InstanceLock>> take(const std::filesystem::path& dir, std::string_view id);
  // Starts answering later launches, each given to `on_second_launch` on the lock's own thread.
  // Only the first call counts.
  void serve(Handler on_second_launch);
  // The address told to every later launch; set before serve(). Empty: none.
  void set_address(std::string address) { address_ = std::move(address); }
  // Gives `launch` to the holder of the lock and waits for its acknowledgement; the holder's
  // address when it gave one, else "".
  static base::Result<std::string> hand_off(const std::filesystem::path& dir, std::string_view id,
                                            const SecondLaunch& launch);

  // Takes the lock as take() does, or, while another instance holds it, hands `launch` to it.
  // Returns null after a hand-off. Retries for a few seconds when the holder is between taking
  // the lock and listening, or has just ended; then fails with kErrInstanceUnreachable.
  // `holder_address`, when given, receives the address the holder told after a hand-off.
  static base::Result<std::unique_ptr<InstanceLock>> take_or_hand_off(const std::filesystem::path& dir,
                                                                      std::string_view id, const SecondLaunch& launch,
                                                                      std::string* holder_address = nullptr);
  // As take_or_hand_off(), and a lock it takes serves at once, as acquire() does.
  static base::Result<std::unique_ptr<InstanceLock>> acquire_or_hand_off(
      const std::filesystem::path& dir, std::string_view id, const SecondLaunch& launch,
      Handler on_second_launch);

  // The lock a run of the shell answers later launches on: `held`, the one this launch took
  // already (SingleInstance::held), or one taken now for `si` as acquire_or_hand_off() does.
  // Null after a hand-off.
  static base::Result<std::shared_ptr<InstanceLock>> for_run(const std::filesystem::path& dir,
                                                             const SingleInstance& si,
                                                             std::shared_ptr<InstanceLock> held,
                                                             Handler on_second_launch);

  // Lets another process take the lock while this one goes on (a self-update's new copy):
  // stops answering, removes the socket file and releases the lock. Does nothing when let go
  // already.
  void let_go();
  // Takes the lock again after let_go() and answers later launches as before. Fails with
  // kErrInstanceRunning when another process holds it meanwhile, or with the refusal of the
  // answering thread's start (the lock is held then, unanswered).
  base::Result<void> take_back();

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Stops listening, removes the socket file and releases the lock.
  ~InstanceLock();

 private:
  InstanceLock(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path lock_path,
               std::filesystem::path socket_path);
  void answer_launches();
  // Ends the answering thread and closes both descriptors, the socket file removed first.
  void close_all();

  std::mutex mutex_;  // guards every member below against let_go(), take_back() and serve() at once
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::string address_;
  bool serving_ = false;
  std::unique_ptr<Waker> waker_ = std::make_unique<Waker>();
  std::thread thread_;
};

// Whether `id` can name the lock's files.
bool valid_lock_id(std::string_view id);

}  // namespace shell
