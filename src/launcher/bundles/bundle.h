// Signed application bundles.
//
// A bundle is one file: a 256-byte header whose text starts with the name-and-version token
// ("portal_4_2_1_rc2") and a blank, then a 256-byte RSASSA-PKCS1-v1_5 SHA-256 signature made
// with the trust root's key over everything after byte 512, then the ZIP archive of the
// application's web files (at least one byte). Only the archive is signed; the header is not.
//
// Every function here works only on its arguments and the constant trust root, so any thread
// may call any of them at any time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "launcher/bundles/app_version.h"
#include "net/http/file_system.h"

namespace launcher {

// Error texts (and codes) of this file.
inline constexpr std::string_view kNotAnApplication = "not-an-application";
inline constexpr std::string_view kBadAppMeta = "bad-app-meta";

inline constexpr std::size_t kBundleHeaderSize = 256;
inline constexpr std::size_t kBundleSignatureSize = 256;
inline constexpr std::size_t kBundleArchiveOffset = kBundleHeaderSize + kBundleSignatureSize;

// The parsed header of a bundle.
struct appMeta {
  std::string name;
  IVersion version;
};

// None when the bundle is genuine: longer than 512 bytes and its archive signed by the trust
// root. Otherwise "not-an-application" (too short) or the verifier's error. The archive is
// hashed in place, once.
base::Result<void> check_application_signature(std::string_view data);

// Verifies the bundle, then reads the name and version from its header token. The token is
// the header cut at its first blank (all 256 bytes when there is none) and must match
// "^(\w+)_(\d+)_(\d+)_(\d+)(?:_(\w+))?$" as a whole, the name taking as much as still lets the
// rest match ("portal_4_2_1_7" is portal_4 2.1.7). Errors: those of
// check_application_signature, else "bad-app-meta".
base::Result<appMeta> extract_application_metadata(std::string_view data);

// extract_application_metadata over a bundle that arrives in pieces: the archive is hashed as
// it passes, nothing of it is kept. One checker serves one bundle, on one thread at a time.
class BundleChecker {
 public:
  void update(std::string_view piece);
  // The outcome extract_application_metadata would give for all the pieces together.
  base::Result<appMeta> finish();
  std::uint64_t size() const { return size_; }

 private:
  std::string head_;  // the header and the signature, up to kBundleArchiveOffset bytes
  crypto::Hasher archive_hash_ = crypto::Hasher::sha256();
  std::uint64_t size_ = 0;
};

// The whole file at `path`. Errors read "open <path>: <reason>" or "read <path>: <reason>".
base::Result<std::shared_ptr<std::string>> read_bundle_file(const std::string& path);

// Reads the bundle file at `path`, verifies it and serves its archive (labelled "Varnic.zip")
// as a web file system. A read, signature or archive error is returned unchanged.
base::Result<std::shared_ptr<http::FileSystem>> check_and_open_zip_fs(const std::string& path);

// The application server's file system: the folder `override_dir` when it is not empty (a
// debug option; the bundle is then neither read nor verified), else check_and_open_zip_fs(path).
base::Result<std::shared_ptr<http::FileSystem>> check_and_open_application_fs(const std::string& path,
                                                                              const std::string& override_dir);

}  // namespace launcher
