#include "storage/accessmanager/rule_place.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/path.h"
#include "vmcontrol/wire/errors.h"

namespace storage::accessmanager {

namespace {

base::Error refused(std::string_view what, std::string_view why) {
  return vmcontrol::coded_error("permission-denied", std::string(what) + ": " + std::string(why));
}

}  // namespace

bool RulePlace::still_there() const {
  if (!held) return true;
  const std::string now = files::real_path_of(held->get());
  if (name.empty()) return now == real;
  // A file: still the same name in the same folder.
  struct stat st {};
  return files::join_local(now, name) == real && ::fstatat(held->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

base::Result<RulePlace> check_rule_place(const Drive& drive, const std::string& path, std::string_view what,
                                         const RuleJudge& judge) {
  const base::Error denied = refused(what, "the user cannot write in this path");
  RulePlace out;
  const std::string cleaned = base::clean_relative_path(path);
  out.path = cleaned;
  const bool local = drive.drive_type == "native";
  bool through_link = false;
  if (local) {
    if (cleaned.find('\0') != std::string::npos) return base::fail(denied);
    files::Reached place;
    if (auto walked = files::walk_beneath(drive.mount_path, cleaned, files::Resolve::kWhole, denied, place); !walked) {
      return base::fail(walked.error());
    }
    // The drive's root keeps the form the caller gave it ("." or the empty path).
    out.path = place.rel == "." ? cleaned : place.rel;
    through_link = out.path != cleaned;
    out.missing = place.missing;
    out.held = place.pinned;
    out.real = place.real;
    out.name = place.name;
  }
  if (judge) {
    if (auto judged = judge(out.path); !judged) return base::fail(judged.error());
  }
  // A rule is made at the real path itself: one made through a link would be stored at a place
  // the maker did not name, and a link swapped in a moment later would take it elsewhere.
  if (through_link) {
    return base::fail(refused(what, "the path leads through a link; a rule is made at the folder itself"));
  }
  // A rule on nothing would govern whatever is put under its name later, whatever it is.
  if (out.missing) {
    return base::fail(
        vmcontrol::coded_error("path-dne", std::string(what) + ": nothing at " + out.path + " to make a rule on"));
  }
  if (local && !out.still_there()) {
    return base::fail(refused(what, "the path changed while it was checked"));
  }
  return out;
}

}  // namespace storage::accessmanager
