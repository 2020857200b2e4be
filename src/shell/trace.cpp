#include "shell/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace shell {

base::Result<void> Trace::open(const std::filesystem::path& file) {
  if (file.empty()) return {};
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::errno_error("open trace file " + file.native(), errno));
  std::lock_guard lock(mu_);
  file_.reset(fd);
  return {};
}

void Trace::record(std::string json_object) {
  std::lock_guard lock(mu_);
  if (file_.valid()) {
    // One write per line: readers of the file never see half a line from us.
    (void)base::write_all(file_.get(), json_object + "\n");
  }
  lines_.push_back(std::move(json_object));
  if (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<std::string> Trace::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace shell
