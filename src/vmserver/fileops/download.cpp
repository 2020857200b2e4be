// The download of a platform file, decrypted here, into a read-write SFTP drive.
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "apiclient/transfer.h"
#include "base/thread.h"
#include "storage/files/errors.h"
#include "storage/files/file.h"
#include "storage/files/native_file_operator.h"
#include "storage/files/transfers.h"
#include "vmcontrol/logger/logger.h"
#include "base/path.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/records.h"
#include "vmserver/accounts/sftp_client.h"
#include "vmserver/fileops/remote_file_operator.h"

namespace vmserver::fileops {

using storage::files::FileTransferStats;

namespace {

double progress_of(std::int64_t done, std::int64_t total) {
  return total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
}

// Eight characters of the URL-safe base64 alphabet.
base::Result<std::string> random_suffix() {
  auto tag = storage::files::generate_file_tag();
  if (!tag) return base::fail(tag.error());
  return tag->substr(1);
}

std::string sibling(const std::string& target, const std::string& name, const std::string& suffix) {
  auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  return dir + "." + name + "." + suffix;
}

// Where a download of `name` into the drive folder `path` goes, and whether it replaces a file
// there: a folder is never replaced, a file only when `overwrite`.
struct Target {
  std::string path;
  bool replaces = false;
};

base::Result<Target> check_target(accounts::OAuthClient& client, const std::string& path, const std::string& name,
                                  bool overwrite) {
  // Empty, or holding "/", "\\", "<", "..", "{}" or a NUL byte.
  if (auto valid = storage::files::validate_file_name(name); !valid) return base::fail(valid.error());
  const auto slash = path.find('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  Target target{base::join_relative_path(dir, name)};
  if (auto existing = client.get_file_metadata(target.path)) {
    if (!overwrite) return base::fail(storage::files::err_file_exists());
    if (existing->type == "directory") return base::fail(storage::files::err_directory());
    target.replaces = true;
  }
  return target;
}

// Sends a download's progress events to its stream as records, on a thread of its own, and
// closes the stream for writing after the last. The record is read only after finish(). Where
// no thread can be had, refused() says why and the download is not to start.
class ProgressRelay {
 public:
  ProgressRelay(std::shared_ptr<vmcontrol::Stream> stream, const apiclient::FileInfo& info)
      : events_(std::make_shared<base::Channel<apiclient::FileDownloadEvent>>()) {
    record_.bytes_total = info.size;
    record_.chunks_total = info.chunks;
    record_.progress = progress_of(0, record_.bytes_total);
    auto task = base::start_thread("a download's progress", [this, stream = std::move(stream)] { relay(*stream); });
    if (task) {
      task_ = std::move(*task);
    } else {
      refused_ = std::move(task.error());
    }
  }
  ~ProgressRelay() { finish(); }
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;

  const std::shared_ptr<base::Channel<apiclient::FileDownloadEvent>>& events() const { return events_; }
  const std::optional<base::Error>& refused() const { return refused_; }

  // The channel closes on every way out (the download closes it too), so the thread always ends.
  const FileTransferStats& finish() {
    events_->close();
    if (task_.joinable()) task_.join();
    return record_;
  }

 private:
  void relay(vmcontrol::Stream& stream) {
    while (auto event = events_->recv()) {
      record_.bytes_transferred = event->file_stats.written.bytes;
      record_.chunks_transferred = event->file_stats.written.chunks;
      record_.progress = progress_of(record_.bytes_transferred, record_.bytes_total);
      record_.error = event->error ? vmcontrol::to_vm_error(*event->error) : nullptr;
      if (auto sent = stream.enqueue_message(record_, nullptr); !sent) {
        vmcontrol::get_logger().error("failed to write progress info to stream: %s", sent.error().text().c_str());
      }
    }
    if (auto closed = stream.close_write(); !closed) {
      vmcontrol::get_logger().error("stream %s: failed to close write: %s", stream.gid().c_str(),
                                    closed.error().text().c_str());
    }
  }

  std::shared_ptr<base::Channel<apiclient::FileDownloadEvent>> events_;
  FileTransferStats record_;
  std::optional<base::Error> refused_;
  std::thread task_;
};

// Puts the complete file `temp` in the target's place. A new target takes a plain rename, which
// refuses to replace, so a file that appeared meanwhile stays; a replaced one is moved aside
// first and put back when the rename fails.
base::Result<void> put_in_place(accounts::SFTPRWClient& sftp, const std::string& temp, const Target& target,
                                const std::string& name) {
  if (!target.replaces) {
    if (auto renamed = sftp.rename_file(temp, target.path); !renamed) {
      if (sftp.get_file_metadata(target.path)) return base::fail(storage::files::err_file_exists());
      return base::fail(renamed.error());
    }
    return {};
  }
  auto aside_suffix = random_suffix();
  if (!aside_suffix) return base::fail(aside_suffix.error());
  const std::string aside = sibling(target.path, name, *aside_suffix + ".old");
  if (auto moved = sftp.rename_file(target.path, aside); !moved) return base::fail(moved.error());
  if (auto renamed = sftp.rename_file(temp, target.path); !renamed) {
    if (auto back = sftp.rename_file(aside, target.path); !back) {
      vmcontrol::get_logger().error("failed to put back %s as %s: %s", aside.c_str(), target.path.c_str(),
                                    back.error().text().c_str());
    }
    return base::fail(renamed.error());
  }
  if (auto removed = sftp.remove_file(aside); !removed) {
    vmcontrol::get_logger().error("failed to remove the replaced file %s: %s", aside.c_str(),
                                  removed.error().text().c_str());
  }
  return {};
}

}  // namespace

storage::files::DownloadOutcome remoteRWFileOperator::download_file(const storage::files::TransferPeer& peer,
                                                                    const std::string& path, const std::string& name,
                                                                    const std::string& file_id,
                                                                    const std::string& platform_session,
                                                                    const vmcontrol::wire::Any& key, bool overwrite) {
  using Outcome = storage::files::DownloadOutcome;
  auto refuse = [](base::Error err) { return Outcome{std::nullopt, std::move(err)}; };
  auto* sftp = dynamic_cast<accounts::SFTPRWClient*>(client_.get());
  if (!sftp) return refuse(storage::files::err_read_only());
  auto platform = peer.platform;
  if (!platform) return refuse(base::Error("no platform client on the connection"));
  auto key_bytes = vmcontrol::extract_bytes(key);
  if (!key_bytes) return refuse(base::Error::wrap(key_bytes.error(), "bad key"));
  auto target = check_target(*client_, path, name, overwrite);
  if (!target) return refuse(target.error());

  apiclient::RequestOpts opts;
  opts.session = platform_session;
  auto info = platform->get_file_info(file_id, opts);
  if (!info) return refuse(info.error());
  auto stream = peer.stream();
  if (!stream) return refuse(stream.error());
  ProgressRelay progress(*stream, *info);
  if (progress.refused()) return refuse(*progress.refused());

  auto suffix = random_suffix();
  if (!suffix) {
    progress.finish();
    return refuse(suffix.error());
  }
  const std::string temp = sibling(target->path, name, *suffix + ".part");
  auto writer = client_->create_file(temp);
  if (!writer) {
    progress.finish();
    return refuse(writer.error());
  }
  apiclient::DownloadFileOpts download;
  download.request_opts = opts;
  download.file_info = *info;
  download.file_id = file_id;
  download.dest = std::shared_ptr<base::ByteSink>(std::move(*writer));
  download.close_dest = true;
  download.key = *key_bytes;
  download.progress = progress.events();
  download.close_progress = true;
  auto written = platform->download_file(download);
  // From here on the transfer began: its final record goes back beside any failure.
  const FileTransferStats& record = progress.finish();
  auto placed = written.error ? base::Result<void>(base::fail(*written.error))
                              : put_in_place(*sftp, temp, *target, name);
  if (!placed) {
    (void)sftp->remove_file(temp);
    return Outcome{record, placed.error()};
  }
  return Outcome{record, std::nullopt};
}

}  // namespace vmserver::fileops
