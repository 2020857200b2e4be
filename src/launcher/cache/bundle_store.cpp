#include "launcher/cache/bundle_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/log.h"

namespace launcher {

base::Result<std::string> install_bundle(const metaCache& cache, const appMeta& meta, std::string_view bytes) {
  auto lock = cache.lock_bundle_files();
  auto number = cache.new_application(meta.name, meta.version);
  if (!number) return base::fail(number.error());
  std::string path = cache.application_file_path(number->number);
  auto write_failed = [&](const base::Error& why) -> base::Result<std::string> {
    if (number->created) {
      if (auto removed = cache.delete_application(meta.name, meta.version); !removed) {
        base::log_line("error removing the record of an application that could not be written: " +
                       removed.error().text());
      }
    }
    return base::fail(base::Error::coded(std::string(kBundleWriteFailed), why.text()).with_cause(why));
  };
  auto temp = base::write_temporary_beside(path, bytes, 0700);
  if (!temp) return write_failed(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return write_failed(base::errno_error("rename", path, err));
  }
  return path;
}

}  // namespace launcher
