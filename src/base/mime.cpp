/*
 * Turns mime.types text into a map from dotted, lower-case extension to type, and answers lookups
 * in it. Parsing takes each line word by word: the first is the type, and the others become keys
 * for it. The system's table is built on first use and shared afterwards.
 */
#include "base/mime.h"

#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace base {

namespace {

// The carriage return counts as a blank so that CRLF line ends do not stick to the last extension.
constexpr std::string_view kBlanks = " \t\r";

}  // namespace

MimeTable MimeTable::parse(std::string_view text) {
  MimeTable table;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::string_view type;
    while (true) {
      line = trim(line, kBlanks);
      if (line.empty()) break;
      const auto blank = line.find_first_of(kBlanks);
      const std::string_view word = line.substr(0, blank);
      line = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
      if (type.empty()) {
        type = word;
      } else {
        // try_emplace leaves an existing entry alone, which is what makes the first type win.
        table.types_.try_emplace(std::string(".").append(to_lower(word)), type);
      }
    }
  }
  return table;
}

std::string MimeTable::type_of(std::string_view extension) const {
  const auto it = types_.find(to_lower(extension));
  if (it == types_.end()) return "";
  const std::string& type = it->second;
  if (type.starts_with("text/") && to_lower(type).find("charset=") == std::string::npos) {
    return type + "; charset=utf-8";
  }
  return type;
}

const MimeTable& system_mime_table() {
  // Initialization runs once even when several threads call first; an unreadable file gives empty
  // text and so an empty table.
  static const MimeTable table = [] {
    std::ifstream in("/etc/mime.types");
    std::ostringstream text;
    text << in.rdbuf();
    return MimeTable::parse(text.str());
  }();
  return table;
}

std::string system_mime_type(std::string_view extension) { return system_mime_table().type_of(extension); }

}  // namespace base
