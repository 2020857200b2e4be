// A walk down and up a tree of folders by descriptors, with a fixed number of them open
// whatever the tree's depth: the current folder's, and for a moment the one it moves to. Each
// folder is entered from the one above it by name, never through a link, and must be the very
// folder that name was seen to be; leaving goes through ".." and must reach the folder it was
// entered from. A folder moved or swapped for another meanwhile stops the walk (ESTALE) rather
// than taking it anywhere else. What the walk keeps per level is the folder's identity only, so
// its memory grows with the depth by a few bytes a level and its stack not at all.
#pragma once

#include <sys/stat.h>

#include <functional>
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

// A depth-first walk over a FolderCursor, the one every walk of a tree by descriptors takes: it
// lists each folder the cursor is in and hands out its names one at a time (an entry) until
// they are all taken (then the current folder is to be left). What an entry is, whether the walk
// goes into it and what is done on the way back is the caller's: it enters a sub-folder through
// the walk, lists it, and leaves each folder through the walk once done. Per level the walk
// keeps the folder's name in the one above it and its listing with the next name to hand out,
// so a folder is listed once however many folders it holds. The cursor moves only through the
// walk while it runs.
class FolderWalk {
 public:
  enum class Step { entry, leave };

  // Begins in the cursor's current folder, not yet listed.
  explicit FolderWalk(FolderCursor& cursor) : cursor_(cursor), levels_(1) {}

  // Lists the current folder (again): its names, sorted, are the entries still to come. 0, or
  // the errno of the listing, which leaves none.
  int list();
  // The next entry of the current folder (its name in name()), or leave once all are taken.
  Step next();
  const std::string& name() const { return levels_.back().names[levels_.back().next - 1]; }
  // The names the current folder was listed with.
  const std::vector<std::string>& names() const { return levels_.back().names; }
  // The name the current folder was entered by ("" for the folder the walk began in).
  const std::string& folder() const { return levels_.back().name; }
  // Folders entered and not left.
  std::size_t depth() const { return levels_.size() - 1; }

  // Into the sub-folder `name` of the current folder, as FolderCursor::enter goes (the walk stays
  // where it was on a failure); the folder entered is listed by list().
  int enter(const std::string& name, const struct stat* seen = nullptr);
  void enter(const std::string& name, base::UniqueFd folder, const struct stat& st);
  // Back to the folder above, as FolderCursor::leave goes; its entries go on after the one left.
  int leave();

 private:
  struct Level {
    std::string name;  // in the folder above
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  FolderCursor& cursor_;
  std::vector<Level> levels_;  // the folder begun in first, the current one last
};

// Hands each name of the folder open as `listed` to `take`, "." and ".." left out, while `take`
// returns true: 0 or the errno of the listing. The listing takes the descriptor over, reads it
// from where it stands and closes it.
int for_each_name(int listed, const std::function<bool(std::string name)>& take);

// The names in the open folder `dir`, "." and ".." left out, added to `names`: 0 or the errno
// of the listing, which opens one more descriptor on the folder while it runs.
int folder_names(int dir, std::vector<std::string>& names);

}  // namespace storage::files
