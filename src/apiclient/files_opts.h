// Options of the directory, file-record and file-key operations of Client.
#pragma once

#include <optional>
#include <string>

#include "apiclient/options.h"
#include "apiclient/types/files.h"
#include "apiclient/types/rsa.h"
#include "base/bytes.h"
#include "base/json/field.h"

namespace apiclient {

// The owner type of a key wrapped for a user.
inline constexpr std::string_view kFileKeyOwnerUser = "User";

struct AddDirectoryEntryOpts {
  RequestOpts request_opts;
  std::string directory_id;
  // Goes into the path exactly as given: a caller escapes it for one URL path segment first.
  std::string entry_name;
  std::string target_type;  // "File" for a file
  std::string target_id;
  bool no_escape_name = false;  // changes nothing; the name is never escaped here
};

struct AddFileKeyOpts {
  RequestOpts request_opts;
  std::string file_id;
  FileKeyOwnerType owner_type;
  std::string owner_id;
  std::string key;  // the wrapped key as it is to be stored
};

struct AddUserFileKeyOpts {
  RequestOpts request_opts;
  std::string file_id;
  std::string user_id;
  base::Bytes key;  // the file's raw AES key
  // The user's key; when absent it is fetched for user_id.
  std::optional<RSAPublicKey> public_key;
};

struct WrapWithUserKeyOpts {
  base::Bytes data;
  std::string user_id;
  std::optional<RSAPublicKey> public_key;
};

// Body of POST "/directories/<parent>".
struct newDirBody {
  std::string name;
  static constexpr auto json_fields() { return base::Fields{base::json::field("name", &newDirBody::name)}; }
};

// Body of PUT "/directories/<dir>/<name>".
struct addEntryBody {
  std::string type;
  std::string id;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("type", &addEntryBody::type), base::json::field("id", &addEntryBody::id)};
  }
};

}  // namespace apiclient
