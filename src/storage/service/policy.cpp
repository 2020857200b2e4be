/*
 * Decides from the text of a path alone whether a request may proceed, without touching the disk.
 * Both public checks first let their exempt actions through, then refuse a NUL byte and a
 * hidden-folder element; the access-directory check also needs the drive, since its last two tests
 * apply to the home drive. The list form applies the single-path check to each entry. There is no
 * shared mutable state.
 */
#include "storage/service/policy.h"

#include <algorithm>
#include <array>

#include "storage/drives/drive.h"
#include "base/path.h"

namespace storage::service {

namespace {

constexpr std::array<std::string_view, 4> kAccessDirectoriesUnrestricted = {"list", "delete", "update",
                                                                            "refreshPermissions"};
constexpr std::array<std::string_view, 2> kFsUnrestricted = {"list_dir", "upload_file"};

constexpr std::string_view kHiddenFolder = ".varnic";

bool contains(const auto& list, std::string_view action) {
  return std::find(list.begin(), list.end(), action) != list.end();
}

bool is_hidden_folder(std::string_view element) {
  // Equal length keeps the index below in range and lets longer names such as ".varnic2" pass.
  if (element.size() != kHiddenFolder.size()) return false;
  for (std::size_t i = 0; i < element.size(); ++i) {
    char c = element[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHiddenFolder[i]) return false;
  }
  return true;
}

bool has_hidden_element(std::string_view path) {
  std::size_t i = 0;
  // The bound includes path.size(), so an empty path or a trailing separator yields one last empty
  // element, which matches nothing. For "a\.VARNIC/b", the second pass takes i = 2, j = 9 and
  // finds the folder.
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (is_hidden_folder(path.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

// Backslashes count as separators here because the access-directory manager matches paths with
// them as slashes: a directory stored at "\" would govern the whole drive.
std::string cleaned(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return base::clean_relative_path(p);
}

bool touches_hidden_folder(std::string_view path) {
  // The raw form matters because cleaning can drop the element: "a/.varnic/.." is refused although
  // it cleans to "a".
  return has_hidden_element(path) || has_hidden_element(cleaned(path));
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

bool check_permission_for_access_directories(std::string_view path, const Drive& drive, std::string_view action) {
  if (contains(kAccessDirectoriesUnrestricted, action)) return true;
  if (has_nul(path)) return false;
  if (!drive.is_home_drive()) return true;
  if (touches_hidden_folder(path)) return false;
  // The empty path and "." clean to "." and stay allowed; only the root itself cleans to "".
  return !cleaned(path).empty();
}

bool check_permission_for_fs(std::string_view path, std::string_view action) {
  if (contains(kFsUnrestricted, action)) return true;
  return !has_nul(path) && !touches_hidden_folder(path);
}

bool check_permission_for_fs_paths(std::string_view action, const std::vector<PolicyPath>& paths) {
  // An empty list passes, and the first refused path ends the scan.
  return std::all_of(paths.begin(), paths.end(),
                     [&](const PolicyPath& p) { return check_permission_for_fs(p.path, action); });
}

}  // namespace storage::service
