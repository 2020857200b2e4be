// A PlatformClient that stands in for the platform in tests of request services and
// transfers: it records each call with its options, answers from a script per operation (or a
// plain default), and runs transfers the way the real client reports them: one progress event
// per chunk, the first failure stopping the rest, and Progress closed on every way out when
// CloseProgress is set.
//
// Defaults: create_directory gives {id "dir-N"}; create_file gives {id "file-N", owner
// "owner-1", the requested size, chunk size 1 MiB}; add_user_file_key and add_directory_entry
// succeed with empty records; get_user_public_key fails; get_file_info gives the record of a
// file set by set_file() or fails; upload_file reads the file at FilePath in chunks of the
// record's ChunkSize and keeps its bytes (uploaded()); download_file writes the bytes set by
// set_file() to Dest when given, else to FilePath.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "vmcontrol/requests/platform_client.h"

namespace vmcontrol::testing {

// How a scripted transfer goes: one chunk per entry of `chunk_bytes` (plaintext sizes); the
// chunk at `fail_at` fails with `error` (its event carries it) and ends the transfer.
struct TransferScript {
  std::vector<std::int64_t> chunk_bytes;
  std::optional<std::size_t> fail_at;
  base::Error error{"scripted transfer failure"};
};

class RecordingPlatformClient final : public PlatformClient {
 public:
  struct CreateDirectoryCall {
    std::string parent_id;
    std::string name;
    apiclient::RequestOpts opts;
  };
  struct CreateFileCall {
    apiclient::NewFileSpec file;
    apiclient::RequestOpts opts;
  };
  struct GetFileInfoCall {
    std::string file_id;
    apiclient::RequestOpts opts;
  };

  base::Result<apiclient::Directory> create_directory(const std::string& parent_id, const std::string& name,
                                                      const apiclient::RequestOpts& opts) override;
  base::Result<apiclient::FileInfo> create_file(const apiclient::NewFileSpec& file,
                                                const apiclient::RequestOpts& opts) override;
  apiclient::TransferResult upload_file(const apiclient::UploadFileOpts& opts) override;
  base::Result<apiclient::FileKey> add_user_file_key(const apiclient::AddUserFileKeyOpts& opts) override;
  base::Result<apiclient::RSAPublicKey> get_user_public_key(const std::string& user_id,
                                                            const apiclient::RequestOpts& opts) override;
  base::Result<apiclient::Directory> add_directory_entry(const apiclient::AddDirectoryEntryOpts& opts) override;
  base::Result<apiclient::FileInfo> get_file_info(const std::string& file_id,
                                                  const apiclient::RequestOpts& opts) override;
  apiclient::TransferResult download_file(const apiclient::DownloadFileOpts& opts) override;

  // Scripts: each queued answer serves one call, in order; the default follows.
  void script_create_directory(base::Result<apiclient::Directory> answer);
  void script_create_file(base::Result<apiclient::FileInfo> answer);
  void script_upload(TransferScript script);
  void script_add_user_file_key(base::Result<apiclient::FileKey> answer);
  void script_get_user_public_key(base::Result<apiclient::RSAPublicKey> answer);
  void script_add_directory_entry(base::Result<apiclient::Directory> answer);
  void script_get_file_info(base::Result<apiclient::FileInfo> answer);
  void script_download(TransferScript script);
  // A platform file for get_file_info and download_file (chunk size 1 MiB unless given).
  void set_file(const std::string& file_id, base::Bytes content, std::int64_t chunk_size = 1 << 20);

  // The operations called, in order ("create_directory", "upload_file", ...).
  std::vector<std::string> calls() const;
  std::vector<CreateDirectoryCall> create_directory_calls() const;
  std::vector<CreateFileCall> create_file_calls() const;
  std::vector<apiclient::UploadFileOpts> upload_calls() const;
  std::vector<apiclient::AddUserFileKeyOpts> add_user_file_key_calls() const;
  std::vector<apiclient::AddDirectoryEntryOpts> add_directory_entry_calls() const;
  std::vector<GetFileInfoCall> get_file_info_calls() const;
  // The user ids and options of get_user_public_key calls, in order.
  std::vector<GetFileInfoCall> get_user_public_key_calls() const;
  std::vector<apiclient::DownloadFileOpts> download_calls() const;
  // The bytes each default upload read, by file id.
  std::map<std::string, base::Bytes> uploaded() const;

 private:
  apiclient::TransferResult run_upload(const apiclient::UploadFileOpts& opts, const TransferScript& script);
  apiclient::TransferResult run_download(const apiclient::DownloadFileOpts& opts, const TransferScript& script);

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> calls_;
  std::vector<CreateDirectoryCall> create_directory_calls_;
  std::vector<CreateFileCall> create_file_calls_;
  std::vector<apiclient::UploadFileOpts> upload_calls_;
  std::vector<apiclient::AddUserFileKeyOpts> add_user_file_key_calls_;
  std::vector<apiclient::AddDirectoryEntryOpts> add_directory_entry_calls_;
  std::vector<GetFileInfoCall> get_file_info_calls_;
  std::vector<apiclient::DownloadFileOpts> download_calls_;
  std::deque<base::Result<apiclient::Directory>> create_directory_script_;
  std::deque<base::Result<apiclient::FileInfo>> create_file_script_;
  std::deque<TransferScript> upload_script_;
  std::deque<base::Result<apiclient::FileKey>> add_user_file_key_script_;
  std::deque<base::Result<apiclient::Directory>> add_directory_entry_script_;
  std::deque<base::Result<apiclient::RSAPublicKey>> get_user_public_key_script_;
  std::vector<GetFileInfoCall> get_user_public_key_calls_;
  std::deque<base::Result<apiclient::FileInfo>> get_file_info_script_;
  std::deque<TransferScript> download_script_;
  std::map<std::string, apiclient::FileInfo> files_;
  std::map<std::string, base::Bytes> contents_;
  std::map<std::string, base::Bytes> uploaded_;
  int next_id_ = 0;
};

}  // namespace vmcontrol::testing
