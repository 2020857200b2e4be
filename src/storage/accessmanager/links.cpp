#include "storage/accessmanager/links.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "storage/files/paths.h"

namespace storage::accessmanager {

namespace {

// The case tables of "C.UTF-8", made once and kept for the life of the process; the global
// locale is never touched. Null when the system has no such locale: letters outside ASCII then
// keep their case.
locale_t utf8_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_letter_or_digit(char32_t r, locale_t loc) {
  if (loc != static_cast<locale_t>(0)) return ::iswalnum_l(static_cast<wint_t>(r), loc) != 0;
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

char32_t to_upper(char32_t r, locale_t loc) {
  if (loc != static_cast<locale_t>(0)) return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(r), loc));
  return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
}

char32_t to_lower(char32_t r, locale_t loc) {
  if (loc != static_cast<locale_t>(0)) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), loc));
  return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r;
}

// Makes `dir` and the folders above it that are missing, the top first, found by a loop up the
// path rather than by recursion.
base::Result<> make_link_folder(const std::string& dir) {
  std::vector<std::string> missing;  // the deepest first
  for (std::string at = dir;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return base::fail(base::errno_error("mkdir", at, ENOTDIR));
    }
    missing.push_back(at);
    const auto slash = at.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    at = at.substr(0, slash);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::mkdir(folder->c_str(), 0755) != 0 && errno != EEXIST) {
      return base::fail(base::errno_error("mkdir", *folder, errno));
    }
  }
  return {};
}

// The link's place, or the error for a name that cannot be one file directly in the folder.
base::Result<std::string> link_path(const std::string& link_folder, const AccessDirectory& dir) {
  const std::string name = title_case(dir.name);
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return base::fail("invalid link name " + base::quote(name));
  }
  return link_folder + "/" + name;
}

constexpr int kMaxLinkSuffix = 10000;

// `link` is `name`, or `name` with a suffix " (<n>)".
bool named_after(const std::string& link, const std::string& name) {
  if (link == name) return true;
  if (!link.starts_with(name + " (") || !link.ends_with(')')) return false;
  const std::string n = link.substr(name.size() + 2, link.size() - name.size() - 3);
  return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
}


// The stored target of the link `name` in the open folder; empty when it is no link.
std::string target_of(int folder, const char* name) {
  std::string buf(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlinkat(folder, name, buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The names of the links in the folder that lead to `target`, looked at without following them.
std::vector<std::string> links_to(const std::string& link_folder, const std::string& target) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(link_folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    if (target_of(::dirfd(dir), e->d_name) == target) out.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return out;
}


}  // namespace

std::string title_case(std::string_view text) {
  const locale_t loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  bool word_start = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const base::utf8::Decoded d = base::utf8::decode(text, i);
    if (d.rune == base::utf8::replacement && d.width == 1) {
      out += text[i];
      word_start = true;
      i += 1;
      continue;
    }
    if (is_letter_or_digit(d.rune, loc)) {
      base::utf8::append(out, word_start ? to_upper(d.rune, loc) : to_lower(d.rune, loc));
      word_start = false;
    } else {
      out.append(text.substr(i, d.width));
      word_start = true;
    }
    i += d.width;
  }
  return out;
}

std::string get_symlink_path(const std::string& link_folder, const AccessDirectory& dir) {
  if (auto own = links_to(link_folder, dir.local_path); !own.empty()) return link_folder + "/" + own.front();
  return link_folder + "/" + title_case(dir.name);
}


base::Result<> create_symlink(const std::string& link_folder, const AccessDirectory& dir) {
  if (auto r = make_link_folder(link_folder); !r) return r;
  auto path = link_path(link_folder, dir);
  if (!path) return base::fail(path.error());
  if (dir.local_path.empty() || dir.local_path.find('\0') != std::string::npos) {
    return base::fail("invalid link target " + base::quote(dir.local_path));
  }
  // A directory's path is its own (no two share a drive and path), so a link leading to it is
  // its link, whatever its name; one under an earlier name gives way to one under the name now.
  const std::string name = title_case(dir.name);
  const std::vector<std::string> own = links_to(link_folder, dir.local_path);
  for (const std::string& held : own) {
    if (named_after(held, name)) return base::fail("symlink already exists");
  }
  // A name another directory's link holds is taken with a suffix: " (2)", " (3)", ...
  for (int n = 1;; ++n) {
    const std::string at = n == 1 ? *path : *path + " (" + std::to_string(n) + ")";
    if (::symlink(dir.local_path.c_str(), at.c_str()) == 0) break;
    const int err = errno;
    if (err != EEXIST || n == kMaxLinkSuffix) return base::fail(base::errno_error("symlink", at, err));
  }
  for (const std::string& held : own) (void)::unlink((link_folder + "/" + held).c_str());
  return {};
}

base::Result<> delete_symlink(const std::string& link_folder, const AccessDirectory& dir) {
  if (auto path = link_path(link_folder, dir); !path) return base::fail(path.error());
  const std::vector<std::string> own = links_to(link_folder, dir.local_path);
  if (own.empty()) return base::fail("symlink does not exist");
  for (const std::string& name : own) {
    const std::string at = link_folder + "/" + name;
    if (::unlink(at.c_str()) != 0 && errno != ENOENT) return base::fail(base::errno_error("remove", at, errno));
  }
  return {};
}

}  // namespace storage::accessmanager
