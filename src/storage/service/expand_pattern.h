// The program's own expansion of upload patterns ("*", "?" and "[...]" in each element of a
// drive-relative path), bounded in matches and time, and the room the paths found take on the
// request's connection while their upload runs. It reads one folder at a time and keeps nothing
// between calls: any thread may call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/files/file_operator.h"

namespace storage::service {

// How far one request's patterns may be expanded: matches in all, and the time the expansion
// may take.
struct ExpansionBounds {
  std::size_t max_matches = 100000;
  std::chrono::milliseconds max_time{10000};
};

// The upload paths with each pattern (a path holding "*") expanded under `mount_path`: the
// pattern is cleaned like any drive-relative path, its matches are appended in name order as
// drive-relative paths (none when nothing matches), and every other path is appended as it
// is. A pattern that cannot be expanded, or whose expansion goes past `bounds`, gives "error
// globbing '%s': %v" and no list. The expansion reads one folder at a time. When given,
// `matched` gets one flag per path of the list: whether it is a pattern's match.
// The paths found take their room through `room` (the request's reply's, reply_room()), a batch
// at a time.
base::Result<std::vector<std::string>> clean_paths(const std::string& mount_path, const std::vector<std::string>& paths,
                                                   const ExpansionBounds& bounds = {},
                                                   std::vector<bool>* matched = nullptr,
                                                   const files::ReplyRoom& room = {});

// What the paths an expansion finds hold while their upload runs, on the request's connection:
// each path is held as the name read, the absolute match, the drive-relative path and the
// policy check's copy (kPathCopies times its bytes at most), and each of those strings costs
// its slot in a vector that may be twice as long as its contents, its heap block's header and
// rounding; the policy copy adds the drive id's own string and the upload keeps an index per
// path (together kPathCost). Room is taken a batch of paths at a time, as a listing takes its
// own, and given back with the rest of the request's room when the request ends. The time
// spent waiting for room is not the expansion's: its deadline moves by that much.
class ExpansionRoom {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kPathCopies = 4;
  static constexpr std::size_t kPathCost = 512;
  static constexpr std::size_t kPathsPerRoom = 256;

  ExpansionRoom(Clock::time_point deadline, const files::ReplyRoom& room) : deadline_(deadline), room_(room) {}

  Clock::time_point deadline() const { return deadline_; }
  // Counts one path of `bytes` bytes; takes the room of a full batch.
  base::Result<> add(std::size_t bytes) {
    unreserved_ += kPathCopies * bytes + kPathCost;
    if (++batch_ < kPathsPerRoom) return {};
    return take();
  }
  // Takes the room of the paths counted since the last time.
  base::Result<> take();

 private:
  Clock::time_point deadline_;
  const files::ReplyRoom& room_;
  std::size_t unreserved_ = 0;
  std::size_t batch_ = 0;
};

}  // namespace storage::service
