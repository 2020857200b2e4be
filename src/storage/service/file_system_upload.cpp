// The file service's upload, as the sequence of its steps: check the roots, expand their
// patterns, scan what they hold (the totals go to the peer first), send them one root at a time
// while a relay thread turns each root's progress into overall records.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/fs.h"
#include "base/thread.h"
#include "storage/files/errors.h"
#include "storage/service/detail/file_system_impl.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/errors.h"

namespace storage::service::detail {

namespace {

using vmcontrol::get_logger;

bool any_nul_in(const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (has_nul(s)) return true;
  }
  return false;
}

// One sync point in the progress queue of an upload; never sent to the peer.
bool is_sync_marker(const files::TransferStats& s) { return s.type.empty() && s.transferred_files < 0; }
files::TransferStats sync_marker() {
  files::TransferStats s;
  s.type.clear();
  s.transferred_files = -1;
  return s;
}

// Closes the write side of the upload's stream however the upload ends.
struct CloseWrite {
  vmcontrol::Stream& stream;
  ~CloseWrite() {
    if (auto closed = stream.close_write(); !closed) {
      get_logger().warning("stream %s: failed to close write: %s", stream.gid().c_str(), closed.error().text().c_str());
    }
  }
};

}  // namespace

// One upload as its steps go: what was asked, its roots as checked and expanded, and what was
// left out of it.
struct FileSystemImpl::Upload {
  Upload(const UploadParams& params, const vmcontrol::UserInfo& by) : p(params), user(by) {}

  const UploadParams& p;
  const vmcontrol::UserInfo& user;
  std::shared_ptr<SharedDrive> drive;
  std::shared_ptr<files::FileOperator> op;  // the drive's
  bool native = false;
  std::string root;                 // the drive's resolved root, on native drives
  std::vector<std::string> paths;   // the roots, patterns expanded
  std::vector<bool> matched;        // which of them a pattern gave
  files::EntryFilter filter;        // what the walks of native roots let through
  std::vector<std::size_t> passed;  // the roots the scan took, in order

  // What was not uploaded: the paths refused or failed, the first one's error. A pattern's
  // match the user may not read is left out as if it had not matched, as a folder the user
  // cannot read holds no matches: its refusal would tell what lies where the user cannot look.
  std::size_t left_out = 0;
  std::size_t unseen = 0;
  std::optional<base::Error> first_failure;

  void leave_out(const base::Error& err) {
    ++left_out;
    if (!first_failure) first_failure = err;
  }
  void refused(std::size_t i, const base::Error& err) {
    if (matched[i]) {
      ++unseen;
      return;
    }
    leave_out(err);
  }
  // Success, or the error of the first path left out (with how many were when several were asked).
  base::Result<> answer() const {
    if (!first_failure) return {};
    const std::size_t asked = paths.size() - unseen;
    if (asked == 1) return base::fail(*first_failure);
    return base::fail(base::Error::coded(std::string(files::kErrNotAllUploaded),
                                         std::to_string(left_out) + " of " + std::to_string(asked) +
                                             " paths were not uploaded, the first: " + first_failure->text())
                          .with_cause(*first_failure));
  }
};

// A walked entry of an upload root passes when what it leads to lies on the drive (whose
// resolved root is `root`) and the user may read it there. The walks ask about each entry by its
// path as walked, which only the path policy judges (a walk from the drive's root never takes
// ".varnic" along), and then as they hold it, through a descriptor: where it really is is read
// from that descriptor, one look-up whatever the depth, and judged by the policy and the rule.
base::Result<> FileSystemImpl::entry_allowed(const std::string& drive_id, const std::string& root,
                                             const std::string& path, const vmcontrol::UserInfo& user) {
  if (!path.starts_with("/proc/self/fd/")) {
    if (files::inside(path, root) && !service::check_permission_for_fs(files::relative_to(path, root), "upload")) {
      return base::fail(vmcontrol::restricted_action(fs_type("upload")));
    }
    return {};
  }
  const std::string real = files::real_path_of_entry(path);
  if (real.empty()) {
    const int err = errno;
    return base::fail("resolve " + path + ": " + std::strerror(err));
  }
  if (!files::inside(real, root)) return base::fail("the link's target lies outside the drive");
  const std::string rel = files::relative_to(real, root);
  if (!service::check_permission_for_fs(rel, "upload")) {
    return base::fail(vmcontrol::restricted_action(fs_type("upload")));
  }
  return allowed(drive_id, rel, Access::kRead, user);
}

base::Result<> FileSystemImpl::upload(const vmcontrol::Request& request, const UploadParams& p,
                                      const vmcontrol::UserInfo& user) {
  Upload up(p, user);
  if (auto roots = check_roots(up); !roots) return base::fail(roots.error());
  if (auto expanded = expand(up, reply_room(request)); !expanded) return base::fail(expanded.error());
  std::vector<service::PolicyPath> policy_paths;
  for (const auto& path : up.paths) policy_paths.push_back({p.drive_id, path});
  if (auto ok = policy("upload", policy_paths); !ok) return base::fail(ok.error());

  auto opened = vmcontrol::request::make_stream(request, vmcontrol::StreamOutOnly);
  if (!opened) return base::fail(opened.error());
  const std::shared_ptr<vmcontrol::Stream> stream = *opened;
  const CloseWrite close_write{*stream};
  if (up.native) {
    up.filter = [this, &up](const std::string& path) { return entry_allowed(up.p.drive_id, up.root, path, up.user); };
  }
  auto scanned = scan(up);
  if (!scanned) return base::fail(scanned.error());
  if (auto sent = stream->write_message(*scanned); !sent) {
    get_logger().warning("stream %s: failed to write message: %s", stream->gid().c_str(), sent.error().text().c_str());
    return base::fail(sent.error());
  }
  if (auto sent = send(up, transfer_peer(request), *stream); !sent) return base::fail(sent.error());
  return up.answer();
}

// The request's own checks, the drive and its operator, and on native drives the drive's
// resolved root, which the roots and their walks are judged against.
base::Result<> FileSystemImpl::check_roots(Upload& up) {
  const UploadParams& p = up.p;
  if (p.paths.empty()) return base::fail("no paths provided");
  if (any_nul(p.drive_id, p.project, p.session, p.parent_id) || any_nul_in(p.paths) || any_nul_in(p.names)) {
    return base::fail(files::err_invalid_file_name());
  }
  auto drive = drive_manager_->get_drive_by_id(p.drive_id);
  if (!drive) return base::fail(drive.error());
  up.drive = *drive;
  auto op = up.drive->get_file_operator();
  if (!op) return base::fail(op.error());
  up.op = std::move(*op);
  up.native = up.op->walks_local_paths();
  if (!up.native) return {};
  up.root = base::real_path(up.drive->record().mount_path);
  if (up.root.empty()) {
    const int err = errno;
    return base::fail("error cleaning input paths and/or expanding wildcards: resolve drive root " +
                      up.drive->record().mount_path + ": " + std::strerror(err));
  }
  return {};
}

// On native drives the patterns are expanded under the drive's root; other drives get the
// paths as sent, which take room as expanded ones do (they are copied here and for the policy).
base::Result<> FileSystemImpl::expand(Upload& up, const files::ReplyRoom& room) {
  const UploadParams& p = up.p;
  up.paths = p.paths;
  up.matched.assign(up.paths.size(), false);
  if (up.native) {
    auto cleaned = clean_paths(up.root, p.paths, {}, &up.matched, room);
    if (!cleaned) {
      return base::fail(
          vmcontrol::wrapf("error cleaning input paths and/or expanding wildcards: " + cleaned.error().text(),
                           cleaned.error()));
    }
    up.paths = std::move(*cleaned);
    return {};
  }
  ExpansionRoom expansion(ExpansionRoom::Clock::now(), room);
  for (const auto& path : p.paths) {
    if (auto kept = expansion.add(path.size()); !kept) return base::fail(kept.error());
  }
  return expansion.take();
}

// Each path is checked and handed over as the place its check pinned, so the walk starts from
// what was checked; one place is open at a time, however many paths a pattern gave, and it is
// checked again when its upload comes.
base::Result<Place> FileSystemImpl::checked_root(const Upload& up, std::size_t i) {
  auto place = check(up.p.drive_id, up.paths[i], Access::kRead, files::Resolve::kWhole, up.user, IfMissing::kDne);
  if (!place) get_logger().warning("Skipping path %s: %s", up.paths[i].c_str(), place.error().text().c_str());
  return place;
}

namespace {

std::string root_of(const Place& place) { return place.native ? place.local : place.real; }

}  // namespace

// The totals of every root that passes its check; a root refused is left out.
base::Result<files::TotalTransferStats> FileSystemImpl::scan(Upload& up) {
  files::TotalTransferStats scanned;
  for (std::size_t i = 0; i < up.paths.size(); ++i) {
    auto place = checked_root(up, i);
    if (!place) {
      up.refused(i, place.error());
      continue;
    }
    auto scan = up.op->scan_upload_targets({root_of(*place)}, true, up.filter);
    if (!scan) return base::fail(scan.error());
    scanned.total_bytes += scan->stats.total_bytes;
    scanned.total_files += scan->stats.total_files;
    scanned.total_dirs += scan->stats.total_dirs;
    up.passed.push_back(i);
  }
  return scanned;
}

// Uploads the roots the scan took, one after the other. Each root's progress counts from zero;
// the relay adds the counts of the roots already finished and sends the sum.
base::Result<> FileSystemImpl::send(Upload& up, const files::TransferPeer& peer, vmcontrol::Stream& stream) {
  const UploadParams& p = up.p;
  std::mutex totals_mu;         // guards totals
  files::TransferStats totals;  // the counts of the roots already finished
  base::Channel<files::TransferStats> progress;
  auto relay = base::start_thread("an upload's progress", [&] {
    while (auto received = progress.recv()) {
      if (is_sync_marker(*received)) continue;
      files::TransferStats overall;
      {
        std::lock_guard lock(totals_mu);
        overall.transferred_bytes = received->transferred_bytes + totals.transferred_bytes;
        overall.transferred_files = received->transferred_files + totals.transferred_files;
      }
      if (auto sent = stream.write_message(overall); !sent) {
        get_logger().warning("stream %s: failed to write message: %s", stream.gid().c_str(),
                             sent.error().text().c_str());
      }
    }
  });
  if (!relay) return base::fail(relay.error());
  for (const std::size_t i : up.passed) {
    auto place = checked_root(up, i);
    if (!place) {
      up.refused(i, place.error());
      continue;
    }
    const std::string name = i < p.names.size() ? p.names[i] : "";
    auto done = up.op->upload(peer, root_of(*place), name, p.project, p.parent_id, p.session, progress, up.filter);
    // Once the relay has taken this, it has sent every record of the root before it, so the
    // root's counts never reach a record of its own.
    progress.send(sync_marker());
    // A root whose walk went through counts whole, its failed files included: only a failed
    // walk leaves its counts out.
    std::shared_ptr<const files::TransferStats> handled;
    if (!done) {
      get_logger().error("Uploading error %s: %s", place->real.c_str(), done.error().text().c_str());
      up.leave_out(done.error());
      handled = files::handled_of(done.error());
      if (!handled) continue;
    }
    const files::TransferStats& counts = done ? *done : *handled;
    std::lock_guard lock(totals_mu);
    totals.transferred_bytes += counts.transferred_bytes;
    totals.transferred_files += counts.transferred_files;
  }
  progress.close();
  relay->join();
  return {};
}

}  // namespace storage::service::detail
