#include "storage/service/expand_pattern.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "base/path.h"
#include "storage/files/beneath.h"
#include "storage/files/folder_cursor.h"

namespace storage::service {

namespace {

using Clock = ExpansionRoom::Clock;

// Every "[" opens a class that is closed and not empty, and no backslash ends the pattern; the
// system's matcher would take such a pattern literally instead of refusing it.
bool well_formed_pattern(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return false;
      continue;
    }
    if (p[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < p.size() && p[j] == '^') ++j;
    if (j >= p.size() || p[j] == ']') return false;
    while (j < p.size() && p[j] != ']') {
      if (p[j] == '\\') ++j;
      ++j;
    }
    if (j >= p.size()) return false;
    i = j;
  }
  return true;
}

// True when the pattern element holds a wildcard that is not escaped.
bool has_wildcard(std::string_view element) {
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '\\') {
      ++i;
      continue;
    }
    if (element[i] == '*' || element[i] == '?' || element[i] == '[') return true;
  }
  return false;
}

// An element without wildcards as the name it stands for.
std::string unescaped(std::string_view element) {
  std::string out;
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '\\' && i + 1 < element.size()) ++i;
    out += element[i];
  }
  return out;
}

std::vector<std::string> elements_of(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The names in the folder `dir` that match `element`, "." and ".." left out, in name order,
// read through one descriptor that is closed again before they are used; none when the folder
// cannot be read. Each name takes its room through `room` as it is read. False when the
// deadline passed while reading; the room's error when the room was refused.
base::Result<bool> matching_names(const std::string& dir, const std::string& element, ExpansionRoom& room,
                                  std::vector<std::string>& names) {
  const int listed = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return true;
  std::size_t read = 0;
  bool in_time = true;
  base::Result<> kept;
  (void)files::for_each_name(listed, [&](std::string name) {
    if (++read % 4096 == 0 && Clock::now() >= room.deadline()) {
      in_time = false;
      return false;
    }
    if (::fnmatch(element.c_str(), name.c_str(), 0) != 0) return true;
    kept = room.add(dir.size() + 1 + name.size());
    names.push_back(std::move(name));
    return kept.has_value();
  });
  if (!kept) return base::fail(kept.error());
  std::sort(names.begin(), names.end());
  return in_time;
}

// Expands the absolute pattern `pattern` (sent as `shown`) element by element into `matches`,
// in name order, as a file-name pattern match of each element would: "*" matches names that
// begin with a dot as well, folders that cannot be read hold no matches, and links to folders
// are gone through. The folders still to read wait in a list, one is open at a time, and the
// expansion stops with an error once the request's matches (`before` of them from earlier
// patterns) would pass the bound or the room's deadline has passed.
base::Result<> expand_pattern(const std::string& pattern, const std::string& shown, std::vector<std::string>& matches,
                              std::size_t before, const ExpansionBounds& bounds, ExpansionRoom& room) {
  const std::vector<std::string> elements = elements_of(pattern);
  auto too_many = [&] {
    return base::fail("error globbing '" + shown + "': more than " + std::to_string(bounds.max_matches) + " matches");
  };
  auto too_long = [&] {
    return base::fail("error globbing '" + shown + "': the expansion took longer than " +
                      std::to_string(bounds.max_time.count()) + " ms");
  };
  struct Pending {
    std::string dir;
    std::size_t element;  // the element its entries are matched against
  };
  std::vector<Pending> pending;
  if (!elements.empty()) pending.push_back({"/", 0});
  while (!pending.empty()) {
    if (Clock::now() >= room.deadline()) return too_long();
    const Pending at = std::move(pending.back());
    pending.pop_back();
    const std::string& element = elements[at.element];
    const bool last = at.element + 1 == elements.size();
    std::vector<std::string> names;
    if (!has_wildcard(element)) {
      names.push_back(unescaped(element));
      if (auto kept = room.add(at.dir.size() + 1 + names.back().size()); !kept) return base::fail(kept.error());
    } else {
      auto in_time = matching_names(at.dir, element, room, names);
      if (!in_time) return base::fail(in_time.error());
      if (!*in_time) return too_long();
    }
    std::vector<Pending> deeper;
    for (const auto& name : names) {
      const std::string path = files::join_local(at.dir, name);
      struct stat st {};
      if (last) {
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (before + matches.size() >= bounds.max_matches) return too_many();
        matches.push_back(path);
      } else if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        deeper.push_back({path, at.element + 1});
      }
    }
    // The first name's folder is read next.
    for (auto d = deeper.rbegin(); d != deeper.rend(); ++d) pending.push_back(std::move(*d));
  }
  std::sort(matches.begin(), matches.end());
  return {};
}

}  // namespace

base::Result<> ExpansionRoom::take() {
  const std::size_t bytes = unreserved_;
  unreserved_ = batch_ = 0;
  if (bytes == 0 || !room_) return {};
  const auto asked = Clock::now();
  auto kept = room_(bytes);
  deadline_ += Clock::now() - asked;
  return kept;
}

base::Result<std::vector<std::string>> clean_paths(const std::string& mount_path, const std::vector<std::string>& paths,
                                                   const ExpansionBounds& bounds, std::vector<bool>* matched,
                                                   const files::ReplyRoom& reply) {
  ExpansionRoom room(Clock::now() + bounds.max_time, reply);
  std::vector<std::string> out;
  std::vector<bool> flags;
  for (const auto& path : paths) {
    if (path.find('*') == std::string::npos) {
      out.push_back(path);
      flags.push_back(false);
      if (auto kept = room.add(path.size()); !kept) return base::fail(kept.error());
      continue;
    }
    if (!well_formed_pattern(path)) return base::fail("error globbing '" + path + "': syntax error in pattern");
    const std::string cleaned = base::clean_relative_path(path);
    const std::string pattern = base::join_relative_path(mount_path, cleaned);
    std::vector<std::string> matches;
    if (auto expanded = expand_pattern(pattern, path, matches, out.size(), bounds, room); !expanded) {
      return base::fail(expanded.error());
    }
    for (const auto& match : matches) out.push_back(files::relative_to(match, mount_path == "/" ? "" : mount_path));
    flags.resize(out.size(), true);
  }
  if (auto kept = room.take(); !kept) return base::fail(kept.error());
  if (matched) *matched = std::move(flags);
  return out;
}

}  // namespace storage::service
