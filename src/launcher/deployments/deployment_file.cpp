/*
 * Splits a deployment file, tries its configuration against the launch and enclave structures,
 * collects the signature and certificates, and leaves the cryptographic check to verify_signed.
 * Format errors get their constant as code, which is what is_malformed_deployment_error looks for;
 * other errors are passed on unchanged.
 */
#include "launcher/deployments/deployment_file.h"

#include "base/json/reader.h"
#include "base/log.h"
#include "launcher/trust/trust_root.h"
#include "launcher/deployments/deployment_info.h"
#include "launcher/deployments/launch_config.h"

namespace launcher {

namespace {

// The texts of these errors are their codes, as the log has always shown them.
base::Error format_error(std::string_view code) { return base::Error::coded(std::string(code), std::string(code)); }

}  // namespace

base::Result<deploymentContent> parse_deployment(std::string_view file) {
  std::size_t cut = file.find(kEndConfiguration);
  // When no separator is found, cut is npos and the whole file counts as configuration. The view
  // must keep the exact bytes, because the signature is checked over them.
  std::string_view configuration = file.substr(0, cut);
  std::string_view signed_part;
  if (cut != std::string_view::npos) {
    signed_part = file.substr(cut + kEndConfiguration.size());
    signed_part = signed_part.substr(0, signed_part.find(kEndConfiguration));
  }

  LaunchConfig config;
  if (auto r = base::json::decode(configuration, config); !r) {
    base::log_line(r.error().text());
    return base::fail(format_error(kBadLaunchConfiguration));
  }
  // An enclave configuration is decoded again when it is stored; one that cannot be is refused
  // now, before anything is stored.
  if (is_enclave_configuration(configuration)) {
    iEnclaveDeployment enclave;
    if (auto r = base::json::decode(configuration, enclave); !r) {
      base::log_line("error decoding enclave deployment configuration: " + r.error().text());
      return base::fail(format_error(kBadEnclaveConfiguration));
    }
  }

  std::string_view rest;
  auto signature = crypto::pem_decode(signed_part, &rest);
  if (!signature) return base::fail(format_error(kBadDeploymentSignaturePem));

  deploymentContent content;
  // Copied, because configuration is only a view into the caller's text and the result may outlive
  // it.
  content.configuration = std::string(configuration);
  content.signature = std::move(signature->bytes);
  // rest is both input and output: each pass continues behind the block just read, until no
  // further block is found.
  while (auto block = crypto::pem_decode(rest, &rest)) {
    auto cert = crypto::Certificate::parse_der(block->bytes);
    if (!cert) return base::fail(cert.error());
    content.certificate_chain.push_back(std::move(*cert));
  }
  // Must come before verify_signed, which gets the chain with its anchor as the last element.
  content.certificate_chain.push_back(trust_root_certificate());
  if (auto ok = verify_signed(configuration, content.signature, content.certificate_chain); !ok) {
    return base::fail(ok.error());
  }
  return content;
}

bool is_malformed_deployment_error(const base::Error& err) {
  return base::has_code(err, kBadLaunchConfiguration) || base::has_code(err, kBadDeploymentSignaturePem) ||
         base::has_code(err, kBadEnclaveConfiguration);
}

}  // namespace launcher
