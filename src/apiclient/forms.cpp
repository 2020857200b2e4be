// Form submissions encrypted for the form's P-256 key: a one-time key pair, ECDH with the
// form's key, and the raw shared X coordinate as the AES key (no key derivation). The data is
// encrypted under an all-zero IV and sent without it; each attachment carries its own random IV
// in front.
#include "apiclient/forms.h"

#include "apiclient/client_impl.h"
#include "base/base64.h"
#include "crypto/aes_cbc.h"
#include "crypto/ec.h"

namespace apiclient {

namespace {

// The secret the form's holder derives is the X coordinate without leading zero bytes; only
// a 32-byte one makes an AES-256 key, so a shorter one is drawn again.
constexpr std::size_t kSharedSecretSize = 32;
constexpr int kMaxKeyDraws = 16;

}  // namespace

base::Result<std::string> encode_form_pub_key(const crypto::PublicKey& key) {
  auto xy = crypto::extract_ec_pub_coordinates(key);
  if (!xy) return base::fail(base::Error::wrap(xy.error(), "failed to extract X and Y from public key"));
  return base::base64_encode(xy->x, base::Base64::raw_url) + "|" + base::base64_encode(xy->y, base::Base64::raw_url);
}

base::Result<crypto::PublicKey> decode_form_pub_key(std::string_view text) {
  std::size_t bar = text.find('|');
  if (bar == std::string_view::npos || text.find('|', bar + 1) != std::string_view::npos) {
    return base::fail("Quillet key format mismatch");
  }
  auto x = base::base64_decode(text.substr(0, bar), base::Base64::raw_url);
  if (!x) return base::fail(base::Error::wrap(x.error(), "error decoding x part"));
  auto y = base::base64_decode(text.substr(bar + 1), base::Base64::raw_url);
  if (!y) return base::fail(base::Error::wrap(y.error(), "error decoding y part"));
  auto key = crypto::marshal_xy_to_ec_pub(*x, *y);
  if (!key) return base::fail(base::Error::wrap(key.error(), "form public key is not a point of P-256"));
  return key;
}

base::Result<void> clientImpl::submit_form_data_with_token(const FormAppendWithTokenRequest& request,
                                                           const Ctx& ctx) {
  return do_round_trip_json(ctx, "POST", "/forms/submit", &request, static_cast<base::json::Value*>(nullptr),
                            RequestOpts{});
}

base::Result<void> clientImpl::encrypt_and_submit_form_data_with_token(
    const SubmitFormDataWithTokenOpts& opts, const Ctx& ctx) {
  auto form_key = decode_form_pub_key(opts.form_pub);
  if (!form_key) return base::fail(base::Error::wrap(form_key.error(), "error decoding ECDH form public"));

  crypto::KeyPair pair;
  base::Bytes secret;
  for (int draw = 0;; ++draw) {
    auto made = crypto::gen_key_ec();
    if (!made) return base::fail(base::Error::wrap(made.error(), "error generating ECDH submission keypair"));
    auto derived = crypto::derive_shared_secret(made->private_key, *form_key);
    if (!derived) return base::fail(base::Error::wrap(derived.error(), "error deriving encryption key"));
    if (derived->size() == kSharedSecretSize || draw + 1 >= kMaxKeyDraws) {
      pair = std::move(*made);
      secret = std::move(*derived);
      break;
    }
  }
  auto pub_text = encode_form_pub_key(pair.public_key);
  if (!pub_text) return base::fail(base::Error::wrap(pub_text.error(), "error encoding ECDH submission public"));

  const std::uint8_t zero_iv[crypto::kAesIvSize] = {};
  auto data = crypto::encrypt_aes_cbc_with_iv(opts.data, secret, zero_iv);
  if (!data) return base::fail(base::Error::wrap(data.error(), "error encrypting data"));

  FormAppendWithTokenRequest request;
  request.token = opts.token;
  request.submission_pub_key = std::move(*pub_text);
  request.data = std::move(*data);
  for (const auto& [name, content] : opts.attachments) {
    auto sealed = crypto::encrypt_aes_cbc_with_rand_iv(content, secret);
    if (!sealed) return base::fail(base::Error::wrap(sealed.error(), "error encrypting data"));
    request.attachments.emplace(name, std::move(*sealed));
  }
  std::fill(secret.begin(), secret.end(), 0);
  return submit_form_data_with_token(request, ctx);
}

}  // namespace apiclient
