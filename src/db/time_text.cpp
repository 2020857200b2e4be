#include "db/time_text.h"

namespace db {

std::string time_text(const base::Time& t) {
  // The RFC 3339 text in UTC differs only in its separator and in how it writes the offset.
  std::string text = t.to_string();
  if (auto sep = text.find('T'); sep != std::string::npos) text[sep] = ' ';
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

base::Result<base::Time> parse_time_text(std::string_view text) {
  std::string rfc(text);
  // The separator follows the date, whose year may carry a sign and more than four digits.
  auto dash = rfc.find('-', rfc.empty() || rfc[0] != '-' ? 0 : 1);
  if (dash != std::string::npos) {
    auto sep = dash + 6;
    if (sep < rfc.size() && rfc[sep] == ' ') rfc[sep] = 'T';
  }
  auto t = base::parse_rfc3339(rfc);
  if (!t) return base::fail(base::Error::wrap(t.error(), "reading stored time \"" + std::string(text) + "\""));
  return t;
}

}  // namespace db
