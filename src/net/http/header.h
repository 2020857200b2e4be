// HTTP header map: names are kept in canonical form ("content-type" -> "Content-Type"),
// each name holds an ordered list of values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // "content-type" -> "Content-Type"; a name with a blank or other invalid byte is kept as given.
  static std::string canonical(std::string_view name);

  // Whether `value` may stand in a header: no control byte (NUL, CR, LF or another below 0x20)
  // but tab.
  static bool valid_value(std::string_view value);

  Header() = default;
  // The header map of a reply the program writes: its add() and set() refuse a value that is not
  // valid_value(), storing (and removing) nothing and answering false. Other maps (a request
  // to send, whose client refuses such a value with its reason, and what a peer sent) take any.
  static Header for_reply();

  // False only when a reply's map refused the value.
  bool add(std::string_view name, std::string value);
  bool set(std::string_view name, std::string value);
  void del(std::string_view name);
  // The first value, or "" when the name is absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // All values of a name; empty when absent.
  const std::vector<std::string>& values(std::string_view name) const;

  const Map& all() const { return map_; }
  Map& all() { return map_; }
  bool empty() const { return map_.empty(); }

 private:
  Map map_;
  bool reply_ = false;
};

}  // namespace http
