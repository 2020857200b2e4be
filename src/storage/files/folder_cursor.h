// A walk down and up a tree of folders by descriptors, with a fixed number of them open
// whatever the tree's depth: the current folder's, and for a moment the one it moves to. Each
// folder is entered from the one above it by name, never through a link, and must be the very
// folder that name was seen to be; leaving goes through ".." and must reach the folder it was
// entered from. A folder moved or swapped for another meanwhile stops the walk (ESTALE) rather
// than taking it anywhere else. What the walk keeps per level is the folder's identity only, so
// its memory grows with the depth by a few bytes a level and its stack not at all.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace storage::files {

class FolderCursor {
 public:
  // Starts at the folder `name` of the open folder `dir` ("." for `dir` itself): 0, or the
  // errno of the open (ELOOP or ENOTDIR when `name` is a link or no folder).
  int start(int dir, const std::string& name);
  // The current folder, open for reading its names.
  int fd() const { return current_.get(); }
  const struct stat& info() const { return st_; }
  // Folders entered and not left since the start.
  std::size_t depth() const { return above_.size(); }
  // Into the sub-folder `name` of the current folder: 0, ELOOP or ENOTDIR when it is a link
  // or no folder, ESTALE when it is not the entry `seen` describes (when given), or the errno
  // of the open. The current folder stays where it was on a failure.
  int enter(const std::string& name, const struct stat* seen = nullptr);
  // Starts at a folder already open (`st` its information), or goes into one already opened
  // from the current folder by name, never through a link: the walk goes on in that very folder.
  void start(base::UniqueFd folder, const struct stat& st);
  void enter(base::UniqueFd folder, const struct stat& st);
  // Back to the folder above: 0, ESTALE when ".." is no longer the folder entered from (the
  // current folder was moved meanwhile), or the errno of the open. Not at the start folder.
  int leave();

 private:
  base::UniqueFd current_;
  struct stat st_ {};
  std::vector<std::pair<dev_t, ino_t>> above_;  // the folders entered from, the nearest last
};

// The names in the open folder `dir`, "." and ".." left out: 0 or the errno of the listing,
// which takes one more descriptor while it runs.
int folder_names(int dir, std::vector<std::string>& names);

}  // namespace storage::files
