// The one walk every writer of a stored access-directory path goes through: the path a rule is
// made at is reached beneath its drive's root by descriptors, the folder (or the folder of the
// file) it names is held while the rule is judged, and the rule is stored at exactly the real
// path that was judged, only while the path still names what was held. Nothing rewrites a
// stored path from the file system later, so a rule governs the folder it was checked on for as
// long as it is stored.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/drives/drive.h"
#include "storage/files/beneath.h"

namespace storage::accessmanager {

// What a rule's path reached, held by its descriptor.
struct RulePlace {
  std::string path;                               // relative to the drive's root, as stored
  bool missing = false;                           // nothing exists there
  std::shared_ptr<const files::Descriptor> held;  // none on a drive whose paths are not local
  std::string real;                               // the held place's real path when it was reached
  std::string name;                               // a file's name in the held folder; empty for a folder
  // The path still names what was held.
  bool still_there() const;
};

// The judgement of a rule at the path it would be stored at, made while its place is held.
using RuleJudge = std::function<base::Result<>(const std::string& path)>;

// Reaches `path` on `drive` (on a native drive beneath its root; elsewhere the cleaned path as
// it is), lets `judge` (when given) judge the path reached, and then refuses (so that a refusal
// tells nothing of a place the asker may not see) a path that is not its own real path (a link
// on the way), a path where nothing exists ("path-dne") and a place moved or swapped while it
// was judged. A walk that
// does not reach the place fails with "permission-denied" "<what>: the user cannot write in this
// path", or with its own "open ..." error; `what` names the request in refusals.
base::Result<RulePlace> check_rule_place(const Drive& drive, const std::string& path, std::string_view what,
                                         const RuleJudge& judge = {});

}  // namespace storage::accessmanager
