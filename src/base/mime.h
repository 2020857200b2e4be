// The system's table of file extensions to MIME types, the "mime.types" file of the media-types
// package. File records and uploads name their type from it; the HTTP door keeps a small fixed
// table of its own, so that the pages it serves do not change with the machine.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace base {

// A table in the mime.types form: a type, then the extensions it stands for, blank-separated;
// "#" starts a comment. An extension listed twice keeps its first type.
class MimeTable {
 public:
  static MimeTable parse(std::string_view text);

  // The type of `extension` (".txt", the dot included, any case), "" when the table has none.
  // A text type without a charset is given "; charset=utf-8", so that a peer shows the file the
  // same whatever its own tables say.
  std::string type_of(std::string_view extension) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The system's table, /etc/mime.types, read on first use; empty where the machine has none.
const MimeTable& system_mime_table();

// `system_mime_table().type_of(extension)`.
std::string system_mime_type(std::string_view extension);

}  // namespace base
