// The native operator's work on whole trees: the removal of a folder with all it holds, and the
// move to another file system, a copy of the tree and a removal (NativeFileOperator::move_across).
// Both go by descriptors, with a fixed number of them open whatever the tree's depth, and never
// through a link.
#pragma once

#include <string>

namespace storage::files {

// Removes the folder `name` in `dir` with everything in it, depth first, with a fixed number of
// descriptors open whatever its depth. Each folder is entered from the one above it and never
// through a link, so a link put in place of a folder while the removal runs is removed itself
// and what it points to stays; a folder moved away meanwhile stops the removal (ESTALE) and
// what it has not reached stays as it was. 0 or the errno of the first failure.
int remove_tree(int dir, const std::string& name);

}  // namespace storage::files
