// The download of a platform file, decrypted here, into a read-write SFTP drive.
#include <optional>
#include <thread>
#include <utility>

#include "apiclient/transfer.h"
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
  // Empty, or holding "/", "\\", "<", "..", "{}" or a NUL byte.
  if (auto valid = storage::files::validate_file_name(name); !valid) return refuse(valid.error());

  const auto slash = path.find('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  const std::string target = base::join_relative_path(dir, name);

  auto existing = client_->get_file_metadata(target);
  if (existing) {
    if (!overwrite) return refuse(storage::files::err_file_exists());
    if (existing->type == "directory") return refuse(storage::files::err_directory());
  }

  apiclient::RequestOpts opts;
  opts.session = platform_session;
  auto info = platform->get_file_info(file_id, opts);
  if (!info) return refuse(info.error());
  auto opened = peer.stream();
  if (!opened) return refuse(opened.error());
  std::shared_ptr<vmcontrol::Stream> stream = *opened;

  FileTransferStats record;
  record.bytes_total = info->size;
  record.chunks_total = info->chunks;
  record.progress = progress_of(0, record.bytes_total);
  auto events = std::make_shared<base::Channel<apiclient::FileDownloadEvent>>();
  std::thread task([&record, events, stream] {
    while (auto event = events->recv()) {
      record.bytes_transferred = event->file_stats.written.bytes;
      record.chunks_transferred = event->file_stats.written.chunks;
      record.progress = progress_of(record.bytes_transferred, record.bytes_total);
      record.error = event->error ? vmcontrol::to_vm_error(*event->error) : nullptr;
      if (auto sent = stream->enqueue_message(record, nullptr); !sent) {
        vmcontrol::get_logger().error("failed to write progress info to stream: %s", sent.error().text().c_str());
      }
    }
    if (auto closed = stream->close_write(); !closed) {
      vmcontrol::get_logger().error("stream %s: failed to close write: %s", stream->gid().c_str(),
                                    closed.error().text().c_str());
    }
  });
  // The channel closes on every way out (the download closes it too), so the task always ends
  // and the record is read only after its last update.
  auto finish = [&] {
    events->close();
    task.join();
  };

  auto suffix = random_suffix();
  if (!suffix) {
    finish();
    return refuse(suffix.error());
  }
  const std::string temp = sibling(target, name, *suffix + ".part");
  auto writer = client_->create_file(temp);
  if (!writer) {
    finish();
    return refuse(writer.error());
  }
  apiclient::DownloadFileOpts download;
  download.request_opts = opts;
  download.file_info = *info;
  download.file_id = file_id;
  download.dest = std::shared_ptr<base::ByteSink>(std::move(*writer));
  download.close_dest = true;
  download.key = *key_bytes;
  download.progress = events;
  download.close_progress = true;
  auto written = platform->download_file(download);
  finish();
  // From here on the transfer began: its final record goes back beside any failure.
  auto discard = [&](const base::Error& err) {
    (void)sftp->remove_file(temp);
    return Outcome{record, err};
  };
  if (written.error) return discard(*written.error);

  if (!overwrite || !existing) {
    // The plain rename refuses to replace, so a file that appeared meanwhile stays.
    if (auto renamed = sftp->rename_file(temp, target); !renamed) {
      if (client_->get_file_metadata(target)) return discard(storage::files::err_file_exists());
      return discard(renamed.error());
    }
    return Outcome{record, std::nullopt};
  }
  auto aside_suffix = random_suffix();
  if (!aside_suffix) return discard(aside_suffix.error());
  const std::string aside = sibling(target, name, *aside_suffix + ".old");
  if (auto moved = sftp->rename_file(target, aside); !moved) return discard(moved.error());
  if (auto renamed = sftp->rename_file(temp, target); !renamed) {
    if (auto back = sftp->rename_file(aside, target); !back) {
      vmcontrol::get_logger().error("failed to put back %s as %s: %s", aside.c_str(), target.c_str(),
                                    back.error().text().c_str());
    }
    return discard(renamed.error());
  }
  if (auto removed = sftp->remove_file(aside); !removed) {
    vmcontrol::get_logger().error("failed to remove the replaced file %s: %s", aside.c_str(),
                                  removed.error().text().c_str());
  }
  return Outcome{record, std::nullopt};
}

}  // namespace vmserver::fileops
