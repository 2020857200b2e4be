/*
 * Reads and writes PEM text, holds parsed X.509 certificates, checks one link of a chain and
 * builds self-signed certificates. pem_decode tries one BEGIN line after another through block_at,
 * which does the strict parsing. A Certificate pairs the OpenSSL object with a copy of its DER
 * bytes: parse_der fills both, and self_signed ends by encoding its new certificate and handing
 * the bytes to parse_der. The Certificate methods return OpenSSL failures as errors, while the two
 * PEM helpers further down clear the error queue and answer through their return value alone.
 */
#include "crypto/x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <memory>

#include "base/base64.h"
#include "crypto/openssl_util.h"

namespace crypto {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line that starts at `pos` (without its line feed) and the position after the line feed.
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  // A last line without a line feed reports text.size() as the next position, so loops that walk
  // line by line still come to an end.
  if (nl == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, nl - pos), nl + 1};
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The position of the next "-----BEGIN " that starts a line, from `from` on.
std::size_t find_begin(std::string_view text, std::size_t from) {
  for (std::size_t pos = text.find(kBegin, from); pos != std::string_view::npos; pos = text.find(kBegin, pos + 1)) {
    // The character before is looked up in the whole text, not from `from` on, so a marker in the
    // middle of a line is passed over wherever the search began.
    if (pos == 0 || text[pos - 1] == '\n') return pos;
  }
  return std::string_view::npos;
}

// The block whose BEGIN line starts at `begin`, or none when it is not well formed.
std::optional<PemBlock> block_at(std::string_view text, std::size_t begin, std::size_t* after) {
  auto [type_line, body_start] = line_at(text, begin + kBegin.size());
  type_line = trim_right(type_line);
  if (type_line.size() < kDashes.size() || !type_line.ends_with(kDashes)) return std::nullopt;
  // For "CERTIFICATE-----", 16 characters less 5 dashes leave the 11 of the type. A line of dashes
  // alone gives an empty type, which is accepted.
  std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());

  // Header lines ("Proc-Type: 4,ENCRYPTED") come first; they are read past and not kept.
  std::size_t pos = body_start;
  while (pos < text.size()) {
    auto [line, next] = line_at(text, pos);
    // A colon is not in the base64 alphabet, so a line holding one cannot be body. The blank line
    // after the headers has none: it stops the loop and is dropped with the other white space
    // below.
    if (line.find(':') == std::string_view::npos) break;
    pos = next;
  }
  std::size_t end;
  // With an empty body the END line sits right at `pos`, and the search below would miss it
  // because it looks for a line feed first.
  if (text.substr(pos).starts_with(kEnd)) {
    end = pos;
  } else {
    std::size_t nl_end = text.find(std::string("\n") + std::string(kEnd), pos);
    if (nl_end == std::string_view::npos) return std::nullopt;
    // Steps over the line feed, so that `end` is the first dash of the END line and the body stops
    // just before it.
    end = nl_end + 1;
  }
  auto [end_line, rest] = line_at(text, end + kEnd.size());
  end_line = trim_right(end_line);
  // The exact length keeps the two other tests from overlapping or leaving a gap: for type "A"
  // only the 6 characters "A-----" pass, and "AB-----" is refused.
  if (end_line.size() != type.size() + kDashes.size() || !end_line.starts_with(type) || !end_line.ends_with(kDashes)) {
    return std::nullopt;
  }

  std::string body;
  body.reserve(end - pos);
  for (char c : text.substr(pos, end - pos)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
  }
  // Bad base64 rejects the whole block. `after` is written only once this has succeeded.
  auto bytes = base::base64_decode(body, base::Base64::standard);
  if (!bytes) return std::nullopt;
  *after = rest;
  return PemBlock{std::string(type), std::move(*bytes)};
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

base::Error x509_error(std::string text) { return base::Error("x509: " + std::move(text)); }

std::string signature_algorithm_name(X509* cert) {
  int nid = X509_get_signature_nid(cert);
  // NID_undef is tested apart because OpenSSL has a long name for it, "undefined", which would
  // otherwise end up in the message.
  const char* name = nid == NID_undef ? nullptr : OBJ_nid2ln(nid);
  return name ? name : "unknown";
}

}  // namespace

std::optional<PemBlock> pem_decode(std::string_view text, std::string_view* rest) {
  // After a failed block the search resumes one character past its BEGIN, not past its END, so a
  // good block that starts inside the broken one is still found.
  for (std::size_t begin = find_begin(text, 0); begin != std::string_view::npos; begin = find_begin(text, begin + 1)) {
    std::size_t after = 0;
    if (auto block = block_at(text, begin, &after)) {
      // `rest` is a view into the caller's text and lives no longer than that text does.
      if (rest) *rest = text.substr(after);
      return block;
    }
  }
  if (rest) *rest = text;
  return std::nullopt;
}

std::string pem_encode(std::string_view type, ByteView bytes) {
  std::string body = base::base64_encode(bytes, base::Base64::standard);
  std::string out;
  // The fixed parts take 32 characters (11 + 5 + 1 around the type in the BEGIN line, 9 + 5 + 1 in
  // the END line) and a short last body line adds one line feed, so 40 is enough.
  out.reserve(body.size() + body.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  for (std::size_t i = 0; i < body.size(); i += 64) {
    // append stops at the end of `body`: 100 characters give lines of 64 and 36, and an empty body
    // gives no line at all.
    out.append(body, i, 64).push_back('\n');
  }
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  return out;
}

base::Result<Certificate> Certificate::parse_der(ByteView der) {
  // d2i_X509 takes its length as a long, which is narrower than size_t on some platforms.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail(x509_error("malformed certificate"));
  const unsigned char* p = der.data();
  // d2i_X509 moves `p` past the bytes it consumed, and the trailing data check below relies on
  // that.
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return base::fail(detail::openssl_error("x509: malformed certificate"));
  Certificate cert;
  // The handle takes ownership before the next check, so that its early return frees the object
  // too.
  cert.cert_ = std::shared_ptr<X509>(raw, X509Free{});
  if (p != der.data() + der.size()) return base::fail(x509_error("trailing data after the certificate"));
  // Extension parsing is cached inside the object on first use; doing it now keeps later
  // readers from racing to fill that cache.
  (void)X509_get_extension_flags(raw);
  cert.der_ = std::make_shared<const Bytes>(der.begin(), der.end());
  return cert;
}

const Bytes& Certificate::der() const {
  // The static gives a handle without a certificate something to return by reference. Otherwise
  // the reference is good only while some handle shares these bytes.
  static const Bytes empty;
  return der_ ? *der_ : empty;
}

std::string Certificate::to_pem() const { return pem_encode("CERTIFICATE", der()); }

base::Result<PublicKey> Certificate::public_key() const {
  if (!cert_) return base::fail(x509_error("no certificate"));
  // X509_get_pubkey returns a new reference to the key, unlike the borrowed one from
  // X509_get0_pubkey in check_signature_from.
  EVP_PKEY* key = X509_get_pubkey(cert_.get());
  if (key == nullptr) return base::fail(detail::openssl_error("x509: unreadable public key"));
  return PublicKey::adopt(key);
}

std::string Certificate::subject() const {
  if (!cert_) return "";
  detail::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  // The RFC 2253 form prints the name entries in reverse, so C, O, CN in the certificate comes out
  // as "CN=...,O=...,C=...".
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert_.get()), 0, XN_FLAG_RFC2253);
  return detail::bio_text(bio.get());
}

base::Result<void> Certificate::check_signature_from(const Certificate& issuer) const {
  if (!cert_ || !issuer.cert_) return base::fail(x509_error("no certificate"));
  X509* cert = cert_.get();
  X509* parent = issuer.cert_.get();

  std::uint32_t flags = X509_get_extension_flags(parent);
  if (flags & EXFLAG_INVALID) return base::fail(x509_error("issuer certificate has malformed extensions"));
  bool has_constraints = (flags & EXFLAG_BCONS) != 0;
  bool is_ca = (flags & EXFLAG_CA) != 0;
  // Version 3 is stored as 2.
  if ((X509_get_version(parent) == 2 && !has_constraints) || (has_constraints && !is_ca)) {
    return base::fail(x509_error("issuer \"" + issuer.subject() + "\" is not a certificate authority"));
  }
  if ((flags & EXFLAG_KUSAGE) != 0) {
    std::uint32_t usage = X509_get_key_usage(parent);
    // A key usage extension with no bit set counts as no restriction; otherwise the certificate
    // signing bit must be there.
    if (usage != 0 && (usage & KU_KEY_CERT_SIGN) == 0) {
      return base::fail(x509_error("issuer \"" + issuer.subject() + "\" may not sign certificates"));
    }
  }

  int md_nid = NID_undef, pk_nid = NID_undef, security_bits = 0;
  std::uint32_t sig_flags = 0;
  if (X509_get_signature_info(cert, &md_nid, &pk_nid, &security_bits, &sig_flags) != 1) {
    detail::clear_openssl_errors();
    return base::fail(x509_error("unsupported signature algorithm " + signature_algorithm_name(cert)));
  }
  // Ed25519 is matched by key type as well, because an undefined digest alone would also let
  // through other algorithms that report none.
  bool accepted = md_nid == NID_sha256 || md_nid == NID_sha384 || md_nid == NID_sha512 ||
                  (pk_nid == NID_ED25519 && md_nid == NID_undef);
  if (!accepted) {
    return base::fail(x509_error("cannot verify signature: insecure algorithm " + signature_algorithm_name(cert)));
  }

  EVP_PKEY* key = X509_get0_pubkey(parent);
  if (key == nullptr) return base::fail(detail::openssl_error("x509: unreadable issuer public key"));
  // X509_verify returns 0 for a wrong signature and a negative number for an error, so only 1
  // counts as success.
  if (X509_verify(cert, key) != 1) {
    return base::fail(detail::openssl_error("x509: certificate signature does not verify"));
  }
  return {};
}

// Two handles without a certificate compare equal, since der() is empty for both.
bool Certificate::operator==(const Certificate& other) const { return der() == other.der(); }

namespace {

using detail::BioPtr;

// The BIO reads the characters in place without copying them, so `s` must outlive it.
BioPtr mem_bio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

}  // namespace

std::string usable_certificates_pem(std::string_view pem) {
  // These hide the shorter constants of the same names above and match the complete markers,
  // wherever they stand in a line.
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t end = pem.find(kEnd, pos + kBegin.size());
    // Without an END marker from here on no later block can be complete either, so the search
    // stops.
    if (end == std::string_view::npos) break;
    std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    // Moves on before parsing, so that the `continue` for an unreadable block cannot meet the same
    // block again.
    pos = end + kEnd.size();
    BioPtr in = mem_bio(block);
    X509* cert = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (cert == nullptr) continue;
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (mem && PEM_write_bio_X509(mem.get(), cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(mem.get(), &data);
      // `data` points into the memory BIO, so the text is copied out before `mem` goes away at the
      // end of this round.
      out.append(data, static_cast<std::size_t>(n));
    }
    X509_free(cert);
  }
  // Blocks that failed to parse leave errors in the thread's queue, where a later call could take
  // them for its own.
  ERR_clear_error();
  return out;
}

PemIdentity check_pem_identity(std::string_view cert_pem, std::string_view key_pem) {
  BioPtr cb = mem_bio(cert_pem);
  X509* cert = cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr;
  BioPtr kb = mem_bio(key_pem);
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr;
  PemIdentity result = PemIdentity::ok;
  if (cert == nullptr) {
    result = PemIdentity::no_certificate;
  } else if (key == nullptr) {
    result = PemIdentity::no_key;
  } else if (X509_check_private_key(cert, key) != 1) {
    result = PemIdentity::key_mismatch;
  }
  // Both free functions accept null, so this single exit serves each outcome. When both inputs are
  // unreadable, the missing certificate is the one reported.
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return result;
}

namespace {

bool add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  // An empty field counts as success, so the chain of calls in self_signed goes on without adding
  // an entry.
  if (value.empty()) return true;
  // The -1 appends the entry and the 0 gives it a name component of its own. OpenSSL applies its
  // length limits here: a country, for one, must have exactly two letters.
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject of the extension, as it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  // X509_add_ext stores a copy, so `ext` is still freed here.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

base::Result<Certificate> Certificate::self_signed(const SelfSignedSubject& subject, std::chrono::seconds validity,
                                                   const PrivateKey& key) {
  auto fail = [] { return base::fail(detail::openssl_error("failed to generate self-signed certificate")); };
  // Drops errors left by earlier calls, so that the reasons in a failure message come from this
  // one.
  ERR_clear_error();
  struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
  };
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail();
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1) return fail();

  // `name` is the certificate's own name object, so entries added to it need no setting back and
  // it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!add_name_entry(name, "C", subject.country) || !add_name_entry(name, "O", subject.organization) ||
      !add_name_entry(name, "OU", subject.organizational_unit) || !add_name_entry(name, "L", subject.locality) ||
      !add_name_entry(name, "ST", subject.province) || !add_name_entry(name, "CN", subject.common_name)) {
    return fail();
  }
  // This copies the name, so it has to come after the last entry is added.
  if (X509_set_issuer_name(cert.get(), name) != 1) return fail();

  std::time_t now = std::time(nullptr);
  const auto seconds = validity.count();
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, static_cast<int>(seconds / 86400),
                    static_cast<long>(seconds % 86400)) == nullptr) {
    return fail();
  }
  if (X509_set_pubkey(cert.get(), key.native()) != 1) return fail();
  if (!add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !add_extension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE")) {
    return fail();
  }

  detail::MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  // The order matters: pctx is set by the init call, and OpenSSL takes a salt length only once PSS
  // padding is chosen. A key that is not RSA fails at the padding step. Signing comes last because
  // the signature covers all the fields set above.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.native()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0 ||
      X509_sign_ctx(cert.get(), md.get()) <= 0) {
    return fail();
  }

  // The first call only measures. The second writes and moves the pointer it is given, hence the
  // separate `p`.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return fail();
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  if (i2d_X509(cert.get(), &p) != len) return fail();
  return parse_der(der);
}

}  // namespace crypto
