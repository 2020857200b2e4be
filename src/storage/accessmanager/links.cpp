#include "storage/accessmanager/links.h"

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
  return link_folder + "/" + title_case(dir.name);
}

base::Result<> create_symlink(const std::string& link_folder, const AccessDirectory& dir) {
  if (auto r = make_link_folder(link_folder); !r) return r;
  auto path = link_path(link_folder, dir);
  if (!path) return base::fail(path.error());
  return files::create_symlink(dir.local_path, *path);
}

base::Result<> delete_symlink(const std::string& link_folder, const AccessDirectory& dir) {
  auto path = link_path(link_folder, dir);
  if (!path) return base::fail(path.error());
  return files::remove_symlink(*path);
}

}  // namespace storage::accessmanager
