/*
 * Turns JSON from the service into typed records. parse_resource first has the full parser accept
 * the text, then lets KindScanner find the kind name near its front and decodes the parsed value
 * into the matching class. Once a record exists, set_api_info and
 * unmarshal_json_box_resource_wrapper choose the class by resource_type() and cast to it. The
 * kinds are listed separately in parse_resource, is_resource_kind and the two switches, so a new
 * kind has to be added in all four places.
 */
#include "cloud/box/resource.h"

#include "base/json/json.h"

namespace box {

namespace {

constexpr std::size_t kScanLimit = 512;

// A tokenizer over the front of an entity, just enough to find the kind name: strings are
// decoded, everything else is skipped. The end of the text (the scan limit) ends the scan.
class KindScanner {
 public:
  explicit KindScanner(std::string_view text) : s_(text) {}

  // The kind name, or "" when the scan ends without one.
  std::string scan() {
    // The text must open with an object; a leading array or bare value gives no kind.
    if (!skip_to_open()) return "";
    bool seen_type = false;
    for (;;) {
      // Commas and colons count as blanks, so keys and values arrive as one flat run:
      // {"id":"5","type":"file"} yields id, 5, type and then file, which is returned. What remains
      // here is a bracket, a quote or a bare token, so the token loop below moves at least one
      // character.
      skip_blanks();
      if (pos_ >= s_.size()) return "";
      char c = s_[pos_];
      // A closing bracket ends the scan, so the kind has to stand before the first nested object
      // or array that closes.
      if (c == '}' || c == ']') return "";
      if (c == '{' || c == '[') {
        ++pos_;
        continue;
      }
      if (c == '"') {
        auto str = read_string();
        if (!str) return "";
        if (seen_type) return *str;
        seen_type = *str == "type";
        continue;
      }
      // A number, true, false or null.
      while (pos_ < s_.size() && std::string_view(",:{}[]\" \t\r\n").find(s_[pos_]) == std::string_view::npos) ++pos_;
    }
  }

 private:
  void skip_blanks() {
    while (pos_ < s_.size() && std::string_view(" \t\r\n,:").find(s_[pos_]) != std::string_view::npos) ++pos_;
  }
  bool skip_to_open() {
    while (pos_ < s_.size() && std::string_view(" \t\r\n").find(s_[pos_]) != std::string_view::npos) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '{') return false;
    ++pos_;
    return true;
  }
  // Returns nothing if the text ends inside the string, so a name cut by the scan limit is not
  // taken for a shorter one.
  std::optional<std::string> read_string() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return std::nullopt;
          unsigned cp = 0;
          for (int i = 0; i < 4; ++i) {
            char h = s_[pos_++];
            cp = cp * 16 + static_cast<unsigned>(h >= 'a' ? h - 'a' + 10 : h >= 'A' ? h - 'A' + 10 : h - '0');
          }
          // Kind names are ASCII; anything else cannot match one and is kept as a marker.
          out += cp < 0x80 ? static_cast<char>(cp) : '\x01';
          break;
        }
        // An escaped quote, backslash or slash stands for itself.
        default: out += e;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The record is not bound to a connection yet; that takes a call of set_api_info.
template <typename T>
std::shared_ptr<BoxResource> decode_kind(const base::json::Value& v) {
  auto r = std::make_shared<T>();
  (void)base::json::decode_value(v, *r);  // a wrong member type leaves the record partly filled
  return r;
}

}  // namespace

base::Result<std::string> resource_kind_name(std::string_view entity) {
  // No error is produced here: a scan without a result is a success with an empty name.
  return KindScanner(entity.substr(0, kScanLimit)).scan();
}

base::Result<std::shared_ptr<BoxResource>> parse_resource(std::string_view entity) {
  auto v = base::json::parse(entity);
  if (!v) return std::unexpected(v.error());
  std::string kind;
  // JSON that is not an object keeps the kind empty and so ends in the failure at the bottom.
  if (v->is_object()) {
    auto k = resource_kind_name(entity);
    if (!k) return std::unexpected(k.error());
    kind = *k;
  }
  if (kind == "file") return decode_kind<File>(*v);
  if (kind == "file_version") return decode_kind<FileVersion>(*v);
  if (kind == "folder") return decode_kind<Folder>(*v);
  if (kind == "user") return decode_kind<User>(*v);
  if (kind == "group") return decode_kind<Group>(*v);
  if (kind == "group_membership") return decode_kind<Membership>(*v);
  if (kind == "collaboration") return decode_kind<Collaboration>(*v);
  return base::fail("failed to parse box resource ");
}

bool is_resource_kind(std::string_view kind) {
  for (std::string_view k : {"file", "file_version", "folder", "user", "group", "group_membership", "collaboration"}) {
    if (k == kind) return true;
  }
  return false;
}

bool is_foreign_entry(const base::json::Value& entry) {
  const base::json::Value* t = entry.find("type");
  // An entry whose type is missing or not a text does not count as foreign, so it is not skipped
  // on this ground.
  return t != nullptr && t->is_string() && !is_resource_kind(t->as_string());
}

void set_api_info(BoxResource& r, const std::shared_ptr<apiInfo>& info) {
  // The kinds declare api_info separately, out of reach of a base reference, hence the casts. The
  // record shares the link with its other holders.
  switch (r.resource_type()) {
    case BoxResourceType::file: static_cast<File&>(r).api_info = info; break;
    case BoxResourceType::file_version: static_cast<FileVersion&>(r).api_info = info; break;
    case BoxResourceType::folder: static_cast<Folder&>(r).api_info = info; break;
    case BoxResourceType::user: static_cast<User&>(r).api_info = info; break;
    case BoxResourceType::group: static_cast<Group&>(r).api_info = info; break;
    case BoxResourceType::group_membership: static_cast<Membership&>(r).api_info = info; break;
    case BoxResourceType::collaboration: static_cast<Collaboration&>(r).api_info = info; break;
  }
}

base::Result<void> unmarshal_json_box_resource_wrapper(std::string_view body, BoxResource& target) {
  auto v = base::json::parse(body);
  // Starts as success; parse and decode errors both land here and get the same wrapping. Unlike
  // decode_kind, a decode error is reported.
  base::Result<void> ok;
  if (!v) {
    ok = std::unexpected(v.error());
  } else {
    switch (target.resource_type()) {
      case BoxResourceType::file: ok = base::json::decode_value(*v, static_cast<File&>(target)); break;
      case BoxResourceType::file_version: ok = base::json::decode_value(*v, static_cast<FileVersion&>(target)); break;
      case BoxResourceType::folder: ok = base::json::decode_value(*v, static_cast<Folder&>(target)); break;
      case BoxResourceType::user: ok = base::json::decode_value(*v, static_cast<User&>(target)); break;
      case BoxResourceType::group: ok = base::json::decode_value(*v, static_cast<Group&>(target)); break;
      case BoxResourceType::group_membership: ok = base::json::decode_value(*v, static_cast<Membership&>(target)); break;
      case BoxResourceType::collaboration: ok = base::json::decode_value(*v, static_cast<Collaboration&>(target)); break;
    }
  }
  if (!ok) return std::unexpected(new_api_other_error(wrap(ok.error(), "failed to unmarshal response"), std::string(body)));
  return {};
}

std::string build_fields_query_params(const std::vector<std::string>& fields) {
  if (fields.empty()) return "";
  // No leading "?" or "&" is written: the caller adds the one its address needs.
  std::string out = "fields=";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += fields[i];
  }
  return out;
}

}  // namespace box
