/*
 * Offers a directory tree on an SSH server as a drive. Each file operation first turns its path
 * into a relative one with get_relative_path(), then hands a small lambda to on_session(), which
 * runs it on the current SFTP session and, after a dropped connection, once more on the one
 * reconnect() supplies. The session pointer is the state that concurrent operations share: mu_
 * guards the pointer alone, and no request runs under it. The two subclasses differ in their
 * provider name and in whether they can write.
 */
#include "vmserver/accounts/sftp_client.h"

#include <utility>

#include "base/path.h"
#include "net/ssh/session.h"
#include "net/ssh/sftp.h"
#include "storage/files/errors.h"
#include "storage/files/file.h"

namespace vmserver::accounts {
namespace {

constexpr std::uint32_t kPerm = 0600;

// "docs/a.txt" gives "a.txt"; a path without a slash is returned whole.
std::string last_element(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The caller supplies id and name, because a looked-up path and a listing row build them
// differently.
storage::files::File entry_file(const ssh::Entry& entry, std::string id, std::string name) {
  storage::files::File f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.type = entry.type == ssh::EntryType::directory ? "directory" : "file";
  f.size = static_cast<std::int64_t>(entry.size);
  f.perm = kPerm;
  f.mod_time = base::Time::from_unix(entry.modified);
  return f;
}

}  // namespace

SFTPClient::SFTPClient(std::shared_ptr<ssh::Sftp> files_client, std::shared_ptr<ssh::Session> ssh_conn,
                       std::string provider)
    : ssh_conn_(std::move(ssh_conn)), provider_(std::move(provider)), files_client_(std::move(files_client)) {}

SFTPClient::~SFTPClient() {
  // The session goes before the connection it was opened on. After a reconnect ssh_conn_ is still
  // the first connection, since reconnect() replaces only files_client_.
  files_client_.reset();
  if (ssh_conn_) ssh_conn_->close();
}

// Returns a shared copy, so a session in use stays alive even if reconnect() swaps the member
// meanwhile.
std::shared_ptr<ssh::Sftp> SFTPClient::session() const {
  std::lock_guard lock(mu_);
  return files_client_;
}

base::Result<std::shared_ptr<ssh::Sftp>> SFTPClient::reconnect(const std::shared_ptr<ssh::Sftp>& dropped) {
  // Held across the blocking open below, so that only one operation dials; mu_ stays free during
  // that time, and others can still fetch the current session.
  std::lock_guard one(reconnect_mu_);
  // If operations A and B both fail on session 1, A replaces it with session 2; B, having waited
  // for the lock, finds 2 instead of 1 and uses it without opening a third.
  if (auto now = session(); now != dropped) return now;
  auto fresh = ssh::Sftp::open(ssh_conn_->options());
  if (!fresh) return std::unexpected(fresh.error());
  // Taken only now because session() above locks mu_ itself, and the mutex is not recursive.
  std::lock_guard lock(mu_);
  files_client_ = *fresh;
  return files_client_;
}

// `op` may run twice, so it must not consume what it captures; the lambdas here only read their
// path strings.
template <typename Op>
auto SFTPClient::on_session(const Op& op) -> decltype(op(std::declval<ssh::Sftp&>())) {
  const std::shared_ptr<ssh::Sftp> current = session();
  auto result = op(*current);
  // A failure while the connection is still up is the server's answer, such as a missing file, and
  // is returned without another try.
  if (result || !ssh_conn_ || current->connected()) return result;
  auto again = reconnect(current);
  // The caller gets the operation's first error, not the one from reconnecting.
  if (!again) return result;
  return op(**again);
}

// "/docs//a.txt" is joined to ".//docs//a.txt" and cleaned to "docs/a.txt"; an empty path becomes
// "./" and then ".".
std::string SFTPClient::get_relative_path(const std::string& path) const {
  // Joined under "." before cleaning, so a leading "/" (or "..") cannot make the path absolute.
  return base::clean_path(root_dir_ + "/" + path);
}

// Answered from the connection's settings without a request; email and country stay empty.
base::Result<UserDetails> SFTPClient::get_account_details() {
  UserDetails details;
  details.account_id = ssh_conn_->options().user;
  details.name = ssh_conn_->options().user;
  details.provider = provider_;
  return details;
}

base::Result<storage::files::File> SFTPClient::get_file_metadata(const std::string& path) {
  const std::string rel = get_relative_path(path);
  // lstat describes a link itself, not its target.
  auto entry = on_session([&](ssh::Sftp& sftp) { return sftp.lstat(rel); });
  if (!entry) return std::unexpected(entry.error());
  // The root would otherwise be shown under the name ".".
  if (rel == root_dir_) return entry_file(*entry, root_dir_, "SFTP");
  return entry_file(*entry, rel, last_element(rel));
}

base::Result<std::vector<storage::files::File>> SFTPClient::list_directory(const std::string& path) {
  const std::string rel = get_relative_path(path);
  auto entries = on_session([&](ssh::Sftp& sftp) { return sftp.read_dir(rel); });
  if (!entries) return std::unexpected(entries.error());
  std::vector<storage::files::File> files;
  files.reserve(entries->size());
  // Listing the root gives ids such as "./a.txt", which get_relative_path() cleans to "a.txt" when
  // the id comes back as a path.
  for (const auto& e : *entries) files.push_back(entry_file(e, rel + "/" + e.name, e.name));
  return files;
}

base::Result<std::vector<DriveResponse>> SFTPClient::list_drives(const std::string& user_id) {
  DriveResponse drive;
  drive.name = "SFTP";
  drive.user_id = user_id;
  drive.provider = provider_;
  drive.main_drive = true;
  return std::vector<DriveResponse>{drive};
}

base::Result<std::unique_ptr<base::ByteSource>> SFTPClient::read_file(const std::string& path) {
  const std::string rel = get_relative_path(path);
  // Only the opening is covered by the retry; a connection lost while the stream is being read is
  // not handled here.
  return on_session([&](ssh::Sftp& sftp) { return sftp.open_read(rel); });
}

SFTPROClient::SFTPROClient(std::shared_ptr<ssh::Sftp> files_client, std::shared_ptr<ssh::Session> ssh_conn)
    : SFTPClient(std::move(files_client), std::move(ssh_conn), kSftpReadOnly) {}

base::Result<std::unique_ptr<base::ByteSink>> SFTPROClient::create_file(const std::string&) {
  return std::unexpected(storage::files::err_read_only());
}

SFTPRWClient::SFTPRWClient(std::shared_ptr<ssh::Sftp> files_client, std::shared_ptr<ssh::Session> ssh_conn)
    : SFTPClient(std::move(files_client), std::move(ssh_conn), kSftpReadWrite) {}

base::Result<std::unique_ptr<base::ByteSink>> SFTPRWClient::create_file(const std::string& path) {
  // Relative like every other operation, so a written file cannot land outside the session's
  // starting directory through an absolute path.
  const std::string rel = get_relative_path(path);
  return on_session([&](ssh::Sftp& sftp) { return sftp.create(rel); });
}

base::Result<void> SFTPRWClient::rename_file(const std::string& from, const std::string& to) {
  const std::string a = get_relative_path(from), b = get_relative_path(to);
  return on_session([&](ssh::Sftp& sftp) { return sftp.rename(a, b); });
}

base::Result<void> SFTPRWClient::remove_file(const std::string& path) {
  const std::string rel = get_relative_path(path);
  return on_session([&](ssh::Sftp& sftp) { return sftp.remove(rel); });
}

base::Result<std::shared_ptr<OAuthClient>> new_sftp_ro_client(std::shared_ptr<ssh::Session> ssh_conn,
                                                              const std::string&) {
  if (!ssh_conn) return std::unexpected(base::Error("no SSH connection"));
  // This first session runs on the caller's connection; later replacements are opened from that
  // connection's options.
  auto sftp = ssh_conn->open_sftp();
  if (!sftp) return std::unexpected(sftp.error());
  return std::make_shared<SFTPROClient>(std::move(*sftp), std::move(ssh_conn));
}

// Follows the same steps as the read-only factory and differs only in the class it makes.
base::Result<std::shared_ptr<OAuthClient>> new_sftp_rw_client(std::shared_ptr<ssh::Session> ssh_conn,
                                                              const std::string&) {
  if (!ssh_conn) return std::unexpected(base::Error("no SSH connection"));
  auto sftp = ssh_conn->open_sftp();
  if (!sftp) return std::unexpected(sftp.error());
  return std::make_shared<SFTPRWClient>(std::move(*sftp), std::move(ssh_conn));
}

}  // namespace vmserver::accounts
