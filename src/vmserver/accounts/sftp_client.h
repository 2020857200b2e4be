// The drive clients of SFTP accounts, read-only ("sftpreadonly") and read-write
// ("sftpreadwrite"), over one SSH connection and an SFTP session on it.
//
// Paths are relative to the directory the server starts the session in (as a rule the
// account's home), whatever the account names: "", "." and "/" are that directory, presented
// as the folder "SFTP" with the id ".", and a leading "/" is dropped. Entries are "file" or
// "directory" (a link to a folder is a file), mode 0600, never hidden, with the server's
// modification time. Every operation is a request on the one SFTP session, which carries
// concurrent requests; the connection closes when the last holder of the client lets go. A
// session whose connection has dropped (the server restarted, the network went) is made again,
// with the account's own settings, at the next operation that finds it so: that operation
// runs once more on the new session, and fails as before when the server cannot be reached.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vmserver/accounts/oauth_client.h"

namespace ssh {
class Session;
class Sftp;
}  // namespace ssh

namespace vmserver::accounts {

class SFTPClient : public OAuthClient {
 public:
  ~SFTPClient() override;
  SFTPClient(const SFTPClient&) = delete;
  SFTPClient& operator=(const SFTPClient&) = delete;

  base::Result<UserDetails> get_account_details() override;
  base::Result<storage::files::File> get_file_metadata(const std::string& path) override;
  base::Result<std::vector<storage::files::File>> list_directory(const std::string& path) override;
  base::Result<std::vector<DriveResponse>> list_drives(const std::string& user_id) override;
  base::Result<std::unique_ptr<base::ByteSource>> read_file(const std::string& path) override;

  // `path` under the session's starting directory, cleaned: "." for the root, never a leading
  // "/".
  std::string get_relative_path(const std::string& path) const;

 protected:
  SFTPClient(std::shared_ptr<ssh::Sftp> files_client, std::shared_ptr<ssh::Session> ssh_conn, std::string provider);

  // Runs `op` on the session; when it fails on a dropped connection, on a new session once.
  template <typename Op>
  auto on_session(const Op& op) -> decltype(op(std::declval<ssh::Sftp&>()));

  std::shared_ptr<ssh::Session> ssh_conn_;
  const std::string root_dir_ = ".";
  const std::string provider_;

 private:
  std::shared_ptr<ssh::Sftp> session() const;
  // The session in place of `dropped`: a new one, or the one another operation made meanwhile.
  base::Result<std::shared_ptr<ssh::Sftp>> reconnect(const std::shared_ptr<ssh::Sftp>& dropped);

  mutable std::mutex mu_;    // guards files_client_
  std::mutex reconnect_mu_;  // one reconnection at a time
  std::shared_ptr<ssh::Sftp> files_client_;
};

// Lists, describes and reads; create_file() fails with the read-only file error and makes
// nothing.
class SFTPROClient final : public SFTPClient {
 public:
  SFTPROClient(std::shared_ptr<ssh::Sftp> files_client, std::shared_ptr<ssh::Session> ssh_conn);
  base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string& path) override;
};

// Also writes: create_file() makes the file at get_relative_path(path), emptying one that exists.
class SFTPRWClient final : public SFTPClient {
 public:
  SFTPRWClient(std::shared_ptr<ssh::Sftp> files_client, std::shared_ptr<ssh::Session> ssh_conn);
  base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string& path) override;
  // The server's plain rename, which leaves an entry already at `to` in place and fails (so a
  // finished download never replaces a file by accident).
  base::Result<void> rename_file(const std::string& from, const std::string& to);
  base::Result<void> remove_file(const std::string& path);
};

// Open the SFTP subsystem on `ssh_conn` and make the client; the subsystem's failure is
// returned. `root_dir` has no effect: paths stay relative to the session's starting directory.
base::Result<std::shared_ptr<OAuthClient>> new_sftp_ro_client(std::shared_ptr<ssh::Session> ssh_conn,
                                                              const std::string& root_dir);
base::Result<std::shared_ptr<OAuthClient>> new_sftp_rw_client(std::shared_ptr<ssh::Session> ssh_conn,
                                                              const std::string& root_dir);

}  // namespace vmserver::accounts
