// The platform API client as the VM-control services see it: the operations the uploads and
// downloads between drives and the platform use, and nothing else. Connections hand one out
// per connection (Connection::get_varnic_clients); requests/platform_client.h makes the adapter
// that forwards to an apiclient::Client, and tests put a recording fake in its place.
//
// Safe for concurrent use from any number of threads, as apiclient::Client is.
#pragma once

#include <string>

#include "apiclient/files_opts.h"
#include "apiclient/options.h"
#include "apiclient/transfer.h"
#include "apiclient/types/files.h"
#include "apiclient/types/rsa.h"
#include "base/error.h"

namespace vmcontrol {

class PlatformClient {
 public:
  PlatformClient() = default;
  PlatformClient(const PlatformClient&) = delete;
  PlatformClient& operator=(const PlatformClient&) = delete;
  virtual ~PlatformClient() = default;

  // A new platform directory `name` inside `parent_id`; its id is the new directory's.
  virtual base::Result<apiclient::Directory> create_directory(const std::string& parent_id, const std::string& name,
                                                              const apiclient::RequestOpts& opts) = 0;
  // A new platform file record, handed on to upload_file().
  virtual base::Result<apiclient::FileInfo> create_file(const apiclient::NewFileSpec& file,
                                                        const apiclient::RequestOpts& opts) = 0;
  // Chunks sent and the first failure. One event per chunk goes to opts.progress; with
  // opts.close_progress it is closed on every way out.
  virtual apiclient::TransferResult upload_file(const apiclient::UploadFileOpts& opts) = 0;
  // Wraps opts.key for opts.user_id and files it with the platform file.
  virtual base::Result<apiclient::FileKey> add_user_file_key(const apiclient::AddUserFileKeyOpts& opts) = 0;
  // The user's public key, fetched under `opts` (so with the caller's platform session; the
  // client holds none of its own).
  virtual base::Result<apiclient::RSAPublicKey> get_user_public_key(const std::string& user_id,
                                                                    const apiclient::RequestOpts& opts) = 0;
  // Links a file or directory into a platform directory under opts.entry_name, which the
  // caller has escaped as one path segment.
  virtual base::Result<apiclient::Directory> add_directory_entry(const apiclient::AddDirectoryEntryOpts& opts) = 0;
  virtual base::Result<apiclient::FileInfo> get_file_info(const std::string& file_id,
                                                          const apiclient::RequestOpts& opts) = 0;
  // Chunks written and the first failure; events and closing as for upload_file().
  virtual apiclient::TransferResult download_file(const apiclient::DownloadFileOpts& opts) = 0;
};

}  // namespace vmcontrol
