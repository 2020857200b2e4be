// Directories, file records and file keys: JSON round trips, and the wrapping of a file key
// for a user with RSA-OAEP (SHA-256) under the user's public key.
#include "apiclient/client_impl.h"
#include "apiclient/crypto.h"
#include "apiclient/paths.h"
#include "base/base64.h"

namespace apiclient {

namespace {

// The smallest modulus a file key is wrapped under.
constexpr std::size_t kMinWrapModulusBits = 2048;

// Counts the significant bits of a big-endian number. Leading zero bytes are skipped so that
// padding cannot make a short modulus look long. For 00 01 00, i stops at 1, the one byte after it
// gives 8 bits and the top byte 01 adds 1, which makes 9.
std::size_t bit_length(const base::Bytes& magnitude) {
  std::size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  // Empty and all-zero input ends here. Further on, size - i - 1 would wrap around and
  // magnitude[i] would read past the end.
  if (i == magnitude.size()) return 0;
  std::size_t bits = (magnitude.size() - i - 1) * 8;
  for (std::uint8_t top = magnitude[i]; top != 0; top >>= 1) ++bits;
  return bits;
}

// A key that would not keep a wrapped file key secret (a small or negative modulus, an even
// exponent or one below 3, under which the key would leave in the clear) is refused.
base::Result<void> check_wrapping_key(const RSAPublicKey& key) {
  // A negative modulus counts as 0 bits, so the size check below refuses it, and the message then
  // reports 0 bits. With 256 significant bytes, a top byte of 80 or more gives 255 * 8 + 8 = 2048
  // and passes, while 7f gives 2047 and is refused.
  std::size_t bits = key.n_negative ? 0 : bit_length(key.n);
  if (bits < kMinWrapModulusBits) {
    return base::fail("RSA public key modulus of " + std::to_string(bits) + " bits is too small to wrap a key (" +
                      std::to_string(kMinWrapModulusBits) + " at least)");
  }
  // The first test catches 0, 1 and 2, the second the even values from 4 up; 3 and 65537 pass.
  if (key.e < 3 || key.e % 2 == 0) {
    return base::fail("RSA public exponent " + std::to_string(key.e) + " cannot wrap a key (an odd number of 3 or more)");
  }
  return {};
}

// Shared by the lookups that send no body: T is default-constructed, filled from the reply and
// returned only when the round trip succeeded. Path segments that come from a caller must have
// been checked before they get here, as the path is used as given.
template <typename T>
base::Result<T> get_json(clientImpl& c, const base::Context& ctx, std::string_view method, const std::string& path,
                         const RequestOpts& opts) {
  T out;
  // The cast gives the null body a concrete type, which a bare nullptr would not have.
  if (auto r = c.do_round_trip_json(ctx, method, path, static_cast<const base::json::Value*>(nullptr), &out, opts);
      !r) {
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace

base::Result<Directory> clientImpl::get_user_directory(const RequestOpts& opts, const Ctx& ctx) {
  return get_json<Directory>(*this, ctx, "GET", "/directories", opts);
}

base::Result<Directory> clientImpl::get_group_directory(const std::string& group_id, const RequestOpts& opts,
                                                        const Ctx& ctx) {
  // The id becomes part of the URL path, so it is checked before the path is built and a refused
  // one causes no request. The other methods that put an id in their path do the same.
  if (auto r = check_path_segment("group id", group_id); !r) return std::unexpected(r.error());
  return get_json<Directory>(*this, ctx, "GET", "/directories/group/" + group_id, opts);
}

base::Result<Directory> clientImpl::get_directory(const std::string& dir_id, const RequestOpts& opts,
                                                  const Ctx& ctx) {
  if (auto r = check_path_segment("directory id", dir_id); !r) return std::unexpected(r.error());
  return get_json<Directory>(*this, ctx, "GET", "/directories/" + dir_id, opts);
}

base::Result<Directory> clientImpl::create_directory(const std::string& parent_id,
                                                     const std::string& entry_name, const RequestOpts& opts,
                                                     const Ctx& ctx) {
  // Only the parent id is checked as a path segment; the entry name travels in the JSON body.
  if (auto r = check_path_segment("directory id", parent_id); !r) return std::unexpected(r.error());
  newDirBody body{entry_name};
  Directory out;
  if (auto r = do_round_trip_json(ctx, "POST", "/directories/" + parent_id, &body, &out, opts); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

base::Result<Directory> clientImpl::add_directory_entry(const AddDirectoryEntryOpts& opts, const Ctx& ctx) {
  if (auto r = check_path_segment("directory id", opts.directory_id); !r) return std::unexpected(r.error());
  // Here the entry name is itself the last path segment, so unlike in create_directory it needs
  // the check. The target's type and id go in the body.
  if (auto r = check_path_segment("entry name", opts.entry_name); !r) return std::unexpected(r.error());
  addEntryBody body{opts.target_type, opts.target_id};
  Directory out;
  const std::string path = "/directories/" + opts.directory_id + "/" + opts.entry_name;
  if (auto r = do_round_trip_json(ctx, "PUT", path, &body, &out, opts.request_opts); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

base::Result<FileInfo> clientImpl::get_file_info(const std::string& file_id, const RequestOpts& opts,
                                                 const Ctx& ctx) {
  if (auto r = check_path_segment("file id", file_id); !r) return std::unexpected(r.error());
  return get_json<FileInfo>(*this, ctx, "GET", "/files/" + file_id, opts);
}

base::Result<FileInfo> clientImpl::create_file(const NewFileSpec& file, const RequestOpts& opts,
                                               const Ctx& ctx) {
  NewFileSpec body = file;
  FileInfo out;
  if (auto r = do_round_trip_json(ctx, "POST", "/files", &body, &out, opts); !r) return std::unexpected(r.error());
  return out;
}

// Sends opts.key as it stands, with no wrapping or encoding here. A caller with a raw file key for
// a user goes through add_user_file_key, which does both first.
base::Result<FileKey> clientImpl::add_file_key(const AddFileKeyOpts& opts, const Ctx& ctx) {
  if (auto r = check_path_segment("file id", opts.file_id); !r) return std::unexpected(r.error());
  NewFileKey body{opts.owner_type, opts.owner_id, opts.key};
  FileKey out;
  if (auto r = do_round_trip_json(ctx, "POST", "/files/" + opts.file_id + "/keys", &body, &out, opts.request_opts);
      !r) {
    return std::unexpected(r.error());
  }
  return out;
}

base::Result<RSAPublicKey> clientImpl::get_user_public_key(const std::string& user_id, const Ctx& ctx) {
  // No request options: the request carries the client's own stored session.
  return get_user_public_key(user_id, RequestOpts{}, ctx);
}

// Returns the key as decoded; its size and exponent are examined only in wrap_with_user_key,
// before it is used.
base::Result<RSAPublicKey> clientImpl::get_user_public_key(const std::string& user_id,
                                                           const RequestOpts& opts, const Ctx& ctx) {
  if (auto r = check_path_segment("user id", user_id); !r) return std::unexpected(r.error());
  return get_json<RSAPublicKey>(*this, ctx, "GET", "/users/" + user_id + "/publickey", opts);
}

// Picks the public key, checks it, then encrypts the data under it. Empty data is refused first,
// before a request is spent on fetching a key.
base::Result<base::Bytes> clientImpl::wrap_with_user_key(const WrapWithUserKeyOpts& opts, const Ctx& ctx) {
  if (opts.data.empty()) return base::fail("No data given to wrap");
  RSAPublicKey key;
  // A key supplied by the caller saves the request, and opts.user_id is then not used in this
  // method.
  if (opts.public_key) {
    key = *opts.public_key;
  } else {
    auto fetched = get_user_public_key(opts.user_id, ctx);
    if (!fetched) {
      return base::fail(base::Error::wrap(fetched.error(), "Failed to retrieve public key for user " + opts.user_id));
    }
    key = std::move(*fetched);
  }
  // Runs on supplied and fetched keys alike, and has to stay ahead of the encryption. Both
  // failures carry the same prefix, so the wrapped cause tells them apart.
  if (auto r = check_wrapping_key(key); !r) return base::fail(base::Error::wrap(r.error(), "Failed to encrypt file key"));
  // The data must fit in one RSA block: under a 2048-bit modulus that is 256 - 66 = 190 bytes at
  // most.
  auto wrapped = encrypt_oaep_sha256(key, opts.data);
  if (!wrapped) return base::fail(base::Error::wrap(wrapped.error(), "Failed to encrypt file key"));
  return std::move(*wrapped);
}

// Wraps the key for the user, then records the result through add_file_key, so a failed wrap
// leaves nothing posted. The caller's request options apply to that second step only; a public key
// lookup inside wrap_with_user_key runs with default options.
base::Result<FileKey> clientImpl::add_user_file_key(const AddUserFileKeyOpts& opts, const Ctx& ctx) {
  auto wrapped = wrap_with_user_key(WrapWithUserKeyOpts{opts.key, opts.user_id, opts.public_key}, ctx);
  if (!wrapped) return std::unexpected(wrapped.error());
  AddFileKeyOpts add;
  add.request_opts = opts.request_opts;
  add.file_id = opts.file_id;
  add.owner_type = std::string(kFileKeyOwnerUser);
  // The owner recorded is the user whose public key is looked up; a key passed in opts.public_key
  // must belong to this same user for the record to be of use to them.
  add.owner_id = opts.user_id;
  // The wrapped key is raw bytes, which a JSON string cannot carry directly, hence the base64
  // text.
  add.key = base::base64_encode(*wrapped);
  return add_file_key(add, ctx);
}

}  // namespace apiclient
