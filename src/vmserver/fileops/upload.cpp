// The scan and the upload of a remote drive's files into the platform. Content streams from
// the account's reader through the platform client's chunked encryption; nothing is kept on
// this machine's disk.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "apiclient/transfer.h"
#include "apiclient/types/rsa.h"
#include "base/path.h"
#include "base/thread.h"
#include "net/http/url.h"
#include "storage/files/errors.h"
#include "storage/files/file.h"
#include "storage/files/transfers.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"
#include "vmserver/accounts/oauth_client.h"
#include "vmserver/fileops/read_ahead.h"
#include "vmserver/fileops/remote_file_operator.h"

namespace vmserver::fileops {

using storage::files::CurrentFileTransferStats;
using storage::files::File;
using storage::files::ScanResult;
using storage::files::TransferStats;

namespace {

constexpr std::size_t kFileKeyBytes = 32;
// How far the walk and the account's reading run ahead of the platform calls: at most this many
// bytes of content held over all files read ahead (two of the platform's 4 MiB chunks), and at
// most this many walked entries waiting.
constexpr std::size_t kReadAheadBytes = 8u << 20;
constexpr std::size_t kVisitsAhead = 64;

std::string last_element(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path without its last element, cleaned: "." without a "/", "/" for an element right
// under "/".
std::string directory_part(const std::string& path) {
  auto slash = path.rfind('/');
  return base::clean_path(slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash + 1));
}

// The key under which a walk without a parent map finds the folder a path was listed in: the
// path's directory part, with "" for a top-level path, so that an upload from the account's
// root "" fills the root's own platform directory and not the one beside it.
std::string listing_parent(const std::string& path) {
  return path.find('/') == std::string::npos ? std::string() : directory_part(path);
}

bool is_directory(const File& f) { return f.type == "directory"; }

// Accounts report a missing entry with the file service's code or, for SFTP servers, as the
// system's missing-file error.
bool is_not_exist(const base::Error& err) {
  return base::has_code(err, storage::files::kErrDne) || storage::files::is_not_exist(err);
}

base::Error wrapw(const char* context, const base::Error& cause) { return base::Error::wrap(cause, context); }

apiclient::RequestOpts options(const std::string& platform_session) {
  apiclient::RequestOpts opts;
  opts.session = platform_session;
  return opts;
}

// Sends the file's last record, with its error when it failed, and closes the stream.
void finish_stream(vmcontrol::Stream& stream, const CurrentFileTransferStats& last) {
  if (auto sent = stream.enqueue_message(last, nullptr); !sent) {
    vmcontrol::get_logger().error("failed to write progress info to stream: %s", sent.error().text().c_str());
  }
  if (auto closed = stream.close_write(); !closed) {
    vmcontrol::get_logger().error("stream %s: failed to close write: %s", stream.gid().c_str(),
                                  closed.error().text().c_str());
  }
}

// Files the upload's key with the platform, wrapped for the platform file's owner: the session
// user's own key when the user owns it, else the owner's, which could not open it under anyone
// else's key (fetched with the request's own platform session).
base::Result<void> file_key(vmcontrol::PlatformClient& platform, const storage::files::TransferPeer& peer,
                            const apiclient::FileInfo& file, const base::Bytes& key,
                            const apiclient::RequestOpts& opts) {
  auto session = peer.session;
  const std::shared_ptr<vmcontrol::UserInfo> user = session ? session->user : nullptr;
  apiclient::RSAPublicKey owner_key;
  if (user && file.owner != user->id) {
    auto fetched = platform.get_user_public_key(file.owner, opts);
    if (!fetched) {
      return base::fail(wrapw("failed to upload key",
                              base::Error::wrap(fetched.error(), "Failed to retrieve public key for user " + file.owner)));
    }
    owner_key = std::move(*fetched);
  } else {
    auto public_key = apiclient::rsa_public_from_der(user ? user->public_key_der : base::Bytes{});
    if (!public_key) return base::fail(wrapw("failed to parse public key", public_key.error()));
    owner_key = std::move(*public_key);
  }

  apiclient::AddUserFileKeyOpts key_opts;
  key_opts.request_opts = opts;
  key_opts.file_id = file.id;
  key_opts.user_id = file.owner;
  key_opts.key = key;
  key_opts.public_key = std::move(owner_key);
  if (auto filed = platform.add_user_file_key(key_opts); !filed) {
    return base::fail(wrapw("failed to upload key", filed.error()));
  }
  return {};
}

// Enters the uploaded file in its platform folder under its name and a fresh tag.
base::Result<void> enter_file(vmcontrol::PlatformClient& platform, const std::string& parent_id,
                              const std::string& name, const apiclient::FileInfo& file,
                              const apiclient::RequestOpts& opts) {
  auto tag = storage::files::generate_file_tag();
  if (!tag) return base::fail(wrapw("failed to generate file tag", tag.error()));
  apiclient::AddDirectoryEntryOpts entry;
  entry.request_opts = opts;
  entry.directory_id = parent_id;
  entry.entry_name = http::escape_path_segment(name + *tag);
  entry.target_type = "File";
  entry.target_id = file.id;
  entry.no_escape_name = false;
  auto entered = platform.add_directory_entry(entry);
  vmcontrol::get_logger().info("Uploaded file params DirectoryID:%s ,EntryName:%s ,TargetType:%s ,TargetID:%s",
                               parent_id.c_str(), entry.entry_name.c_str(), "File", file.id.c_str());
  if (!entered) return base::fail(wrapw("failed to add directory entry", entered.error()));
  return {};
}

}  // namespace

// Depth first, a folder before what it holds and its entries in the order listed, as a
// recursion would go; the entries still to visit are kept in a list rather than on the stack,
// so an account's tree of any depth is walked in the same few frames.
base::Result<> RemoteFileOperator::walk_dir(const std::string& root, ParentMap* parents, const Visitor& visit) {
  std::vector<std::string> pending{root};  // the next one last
  while (!pending.empty()) {
    const std::string next = std::move(pending.back());
    pending.pop_back();
    const std::string path = next.substr(std::min(next.find_first_not_of('/'), next.size()));
    auto info = client_->get_file_metadata(path);
    if (!info) return base::fail(info.error());
    if (auto visited = visit(path, *info); !visited) return visited;
    if (!is_directory(*info)) continue;
    auto entries = client_->list_directory(path);
    if (!entries) return base::fail(entries.error());
    for (const auto& entry : *entries) {
      if (parents) (*parents)[entry.id] = path;
    }
    for (auto entry = entries->rbegin(); entry != entries->rend(); ++entry) pending.push_back(entry->id);
  }
  return {};
}

base::Result<ScanResult> RemoteFileOperator::scan_upload_targets(const std::vector<std::string>& roots, bool,
                                                                 const storage::files::EntryFilter&) {
  ScanResult result;
  std::optional<base::Error> last_error;
  auto visit = [&](const std::string& path, const File&) -> base::Result<> {
    auto info = client_->get_file_metadata(path);
    if (!info) {
      vmcontrol::get_logger().warning("skipping '%s' (failed to obtain info: %s)", path.c_str(),
                                      info.error().text().c_str());
      return {};
    }
    if (is_directory(*info)) {
      result.directories.push_back(path);
      ++result.stats.total_dirs;
    } else {
      result.files.push_back(path);
      ++result.stats.total_files;
      result.stats.total_bytes += info->size;
    }
    return {};
  };
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const std::string cleaned = clean_remote_drive_path(root);
    ParentMap parents;
    auto walked = walk_dir(cleaned, has_parent_map_ ? &parents : nullptr, visit);
    last_error.reset();
    if (!walked) {
      vmcontrol::get_logger().error("error walking '%s': %s", cleaned.c_str(), walked.error().text().c_str());
      last_error = walked.error();
    }
  }
  if (last_error) return base::fail(*last_error);
  return result;
}

base::Result<TransferStats> RemoteFileOperator::upload(const storage::files::TransferPeer& peer,
                                                       const std::string& path, const std::string&,
                                                       const std::string& project_id,
                                                       const std::string& parent_id,
                                                       const std::string& platform_session,
                                                       base::Channel<TransferStats>& progress,
                                                       const storage::files::EntryFilter&) {
  TransferStats total;
  const std::string p = clean_remote_drive_path(path);
  std::printf("Upload path: %s\n", p.c_str());
  std::fflush(stdout);
  // Each upload keeps its own maps, so concurrent uploads on one drive never see each other's
  // parents.
  std::map<std::string, std::string> directories{{has_parent_map_ ? directory_part(p) : listing_parent(p), parent_id}};

  // The walk runs ahead on a thread of its own (see read_ahead.h), with its own parent map;
  // every platform call and every progress record stays on this thread, in walk order.
  auto walk = [this, &p](const ReadAhead::Emit& emit) -> base::Result<> {
    ParentMap parents;
    if (has_parent_map_) parents[p] = directory_part(p);
    return walk_dir(p, has_parent_map_ ? &parents : nullptr, [&](const std::string& entry, const File& info) {
      std::string parent_key;
      if (has_parent_map_) {
        if (auto it = parents.find(entry); it != parents.end()) parent_key = it->second;
      } else {
        parent_key = listing_parent(entry);
      }
      return emit(entry, info, std::move(parent_key), !is_directory(info));
    });
  };
  ReadAhead ahead([this](const std::string& entry) { return client_->get_file_metadata(entry); },
                  [this](const std::string& entry) { return client_->read_file(entry); }, walk, kReadAheadBytes,
                  kVisitsAhead);
  // Every file the walk takes counts, as sent or failed; a failed one is told on its own stream
  // and the upload answers it.
  std::int64_t failed_files = 0;
  std::shared_ptr<const vmcontrol::VMError> first_failed;
  while (auto visit = ahead.next()) {
    auto parent = directories.find(visit->parent_key);
    if (parent == directories.end()) return base::fail("failed to get parent directory ID for path: " + visit->path);
    if (!visit->content) {
      auto dir = upload_directory(visit->path, visit->info.name, parent->second, platform_session, peer);
      if (!dir) return base::fail(dir.error());
      directories[visit->path] = dir->id;
      continue;
    }
    auto record = upload_file(visit->path, visit->info.name, project_id, parent->second, peer, platform_session,
                              visit->content);
    (void)visit->content->close();
    total.transferred_bytes += record.transferred_bytes;
    ++total.transferred_files;
    if (record.error) {
      ++failed_files;
      if (!first_failed) first_failed = record.error;
    }
    progress.send(total);
  }
  if (auto walked = ahead.result(); !walked) return base::fail(walked.error());
  if (first_failed) return base::fail(storage::files::files_not_uploaded(failed_files, total, first_failed));
  return total;
}

base::Result<apiclient::Directory> RemoteFileOperator::upload_directory(const std::string& path,
                                                                        const std::string& name,
                                                                        const std::string& parent_id,
                                                                        const std::string& platform_session,
                                                                        const storage::files::TransferPeer& peer) {
  const std::string dir_name = name.empty() ? last_element(path) : name;
  auto info = client_->get_file_metadata(path);
  if (!info) return base::fail(info.error());
  if (!is_directory(*info)) return base::fail("path not a directory: " + path);
  auto platform = peer.platform;
  if (!platform) return base::fail("no platform client on the connection");
  return platform->create_directory(parent_id, dir_name, options(platform_session));
}

CurrentFileTransferStats RemoteFileOperator::upload_file(const std::string& path, const std::string& name,
                                                         const std::string& project_id, const std::string& parent_id,
                                                         const storage::files::TransferPeer& peer,
                                                         const std::string& platform_session,
                                                         const std::shared_ptr<ReadAheadContent>& content) {
  const std::string n = name.empty() ? last_element(path) : name;
  // The file's record as the peer last saw it; the failure record keeps its progress.
  CurrentFileTransferStats shown{"file", n, 0, 0, nullptr};
  std::shared_ptr<vmcontrol::Stream> stream;
  auto fail = [&](const base::Error& err) {
    auto vm = vmcontrol::to_vm_error(err);
    if (!stream) {
      auto opened = peer.stream();
      if (opened) stream = *opened;
    }
    if (stream) {
      CurrentFileTransferStats last = shown;
      last.error = vm;
      finish_stream(*stream, last);
    }
    CurrentFileTransferStats record{"", "", 0, 0, vm};
    return record;
  };

  auto info = content ? content->described() : client_->get_file_metadata(path);
  if (!info) return fail(is_not_exist(info.error()) ? storage::files::err_dne() : info.error());
  auto key = vmcontrol::random_bytes(kFileKeyBytes);
  if (!key) return fail(wrapw("failed to generate key", key.error()));

  apiclient::NewFileSpec spec;
  spec.name = n;
  spec.mime_type = storage::files::mime_type_by_extension(n);
  spec.size = info->size;
  spec.modified = apiclient::Timestamp(base::Time::from_unix(info->mod_time.unix_seconds()));
  spec.project_id = project_id;
  auto platform = peer.platform;
  if (!platform) return fail(base::Error("no platform client on the connection"));
  const apiclient::RequestOpts opts = options(platform_session);
  auto created = platform->create_file(spec, opts);
  if (!created) return fail(created.error());
  const apiclient::FileInfo& file = *created;
  shown.total_bytes = file.size;

  if (auto opened = peer.stream()) stream = *opened;

  apiclient::UploadProgress events;
  std::thread task;
  CurrentFileTransferStats task_record = shown;
  if (stream) {
    events = std::make_shared<base::Channel<apiclient::FileUploadEvent>>();
    auto started = base::start_thread("an upload's progress", [&task_record, events, stream] {
      while (auto event = events->recv()) {
        task_record.transferred_bytes = event->file_stats.read.bytes;
        task_record.error = event->error ? vmcontrol::to_vm_error(*event->error) : nullptr;
        if (auto sent = stream->enqueue_message(task_record, nullptr); !sent) {
          vmcontrol::get_logger().error("failed to write progress info to stream: %s", sent.error().text().c_str());
        }
      }
    });
    if (!started) return fail(started.error());
    task = std::move(*started);
  }
  // The task ends when the channel closes, which the upload does on every way out; closing it
  // here too covers the ways that never reach the upload.
  auto join_task = [&] {
    if (!task.joinable()) return;
    events->close();
    task.join();
    shown = task_record;
    shown.error = nullptr;
  };

  std::shared_ptr<base::ByteSource> source;
  if (content) {
    if (auto opened = content->opened(); !opened) {
      join_task();
      return fail(opened.error());
    }
    source = content;
  } else {
    auto reader = client_->read_file(path);
    if (!reader) {
      join_task();
      return fail(reader.error());
    }
    source = std::move(*reader);
  }
  apiclient::UploadFileOpts upload;
  upload.request_opts = opts;
  upload.file_info = file;
  upload.source = source;
  upload.key = *key;
  upload.progress = events;
  upload.close_progress = true;
  auto sent = platform->upload_file(upload);
  (void)source->close();
  join_task();
  if (sent.error) return fail(*sent.error);

  if (auto filed = file_key(*platform, peer, file, *key, opts); !filed) return fail(filed.error());
  if (auto entered = enter_file(*platform, parent_id, n, file, opts); !entered) return fail(entered.error());

  if (stream) {
    if (auto closed = stream->close_write(); !closed) {
      vmcontrol::get_logger().error("stream %s: failed to close write: %s", stream->gid().c_str(),
                                    closed.error().text().c_str());
    }
  }
  return shown;
}

}  // namespace vmserver::fileops
