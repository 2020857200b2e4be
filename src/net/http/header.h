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

  void add(std::string_view name, std::string value);
  void set(std::string_view name, std::string value);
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
};

}  // namespace http
