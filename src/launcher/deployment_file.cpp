/*
 * Turns the text of a deployment file into a checked deploymentContent, or an error. The text is
 * cut at the separator, the configuration is decoded as a trial, and only then are the signature
 * and certificates read and verified. Format failures carry one of three fixed tokens, which
 * is_malformed_deployment_error later recognises; certificate and signature failures pass through
 * with their own errors.
 */
#include "launcher/deployment_file.h"

#include "base/json/reader.h"
#include "base/log.h"
#include "crypto/rsa.h"
#include "launcher/bundle.h"
#include "launcher/deployment_info.h"
#include "launcher/launch_config.h"

namespace launcher {

namespace {

crypto::ByteView bytes_of(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

base::Error token_error(std::string_view token) { return base::Error::coded(std::string(token), std::string(token)); }

}  // namespace

base::Result<deploymentContent> parse_deployment(std::string_view file) {
  std::size_t cut = file.find(kEndConfiguration);
  std::string_view configuration = file.substr(0, cut);
  std::string_view signed_part;
  // Without a separator signed_part stays empty, so the file fails below for want of a signature
  // block.
  if (cut != std::string_view::npos) {
    signed_part = file.substr(cut + kEndConfiguration.size());
    signed_part = signed_part.substr(0, signed_part.find(kEndConfiguration));
  }

  LaunchConfig config;
  if (auto r = base::json::decode(configuration, config); !r) {
    base::log_line(r.error().text());
    return base::fail(token_error(kBadLaunchConfiguration));
  }
  // An enclave configuration is decoded again when it is stored; one that cannot be is refused
  // now, before anything is stored.
  if (is_enclave_configuration(configuration)) {
    iEnclaveDeployment enclave;
    if (auto r = base::json::decode(configuration, enclave); !r) {
      base::log_line("error decoding enclave deployment configuration: " + r.error().text());
      return base::fail(token_error(kBadEnclaveConfiguration));
    }
  }

  std::string_view rest;
  auto signature = crypto::pem_decode(signed_part, &rest);
  if (!signature) return base::fail(token_error(kBadDeploymentSignaturePem));

  deploymentContent content;
  content.configuration = std::string(configuration);
  content.signature = std::move(signature->bytes);
  while (auto block = crypto::pem_decode(rest, &rest)) {
    auto cert = crypto::Certificate::parse_der(block->bytes);
    if (!cert) return base::fail(cert.error());
    content.certificateChain.push_back(std::move(*cert));
  }
  // Added last, so the chain is never empty and front() is valid. It is also the signing
  // certificate when the file brings none.
  content.certificateChain.push_back(master_certificate());

  auto key = content.certificateChain.front().public_key();
  if (!key) return base::fail(key.error());
  if (auto ok = crypto::verify_pkcs1v15_sha256(*key, bytes_of(configuration), content.signature); !ok) {
    return base::fail(ok.error());
  }
  // Each certificate is checked against its successor. With two in the file, the first is checked
  // against the second and the second against the master certificate, which is not itself checked.
  for (std::size_t i = 0; i + 1 < content.certificateChain.size(); ++i) {
    if (auto ok = content.certificateChain[i].check_signature_from(content.certificateChain[i + 1]); !ok) {
      return base::fail(ok.error());
    }
  }
  return content;
}

bool is_malformed_deployment_error(const base::Error& err) {
  // Compares whole texts, so an error wrapped with further words would no longer match.
  return err.text() == kBadLaunchConfiguration || err.text() == kBadDeploymentSignaturePem ||
         err.text() == kBadEnclaveConfiguration;
}

}  // namespace launcher
