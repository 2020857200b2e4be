// The "fs" service: lists, makes, reads, writes, deletes, moves and renames files and folders on
// the drives, makes links, uploads drive files into the platform and downloads platform files
// onto a drive, always for the session's user as the store knows him now. The file service does
// the work and judges the user's rights; this service refuses requests whose "path" touches a
// drive's hidden ".varnic" folder, checks the method's permission bits, decodes the parameters,
// writes the action line and reloads the user before each call.
#pragma once

#include <memory>

#include "storage/service/file_system.h"
#include "vmserver/services/frame.h"

namespace vmserver::services {

// Methods in order: list_dir, create_dir, upload, create, read, write, download_file,
// delete_path, move, rename, create_symlink. create and write are not documented.
std::shared_ptr<Service> new_fs_handler(std::shared_ptr<storage::service::FileSystem> file_system,
                                        std::shared_ptr<storage::service::UserStore> user_store);

}  // namespace vmserver::services
