// The installed deployments' rows in the cache: listing them, recording a signed configuration,
// reading one back (its signature checked again), deleting one, and the update address, the
// last launch and the preferred application version of one.
#include "launcher/cache/meta_cache.h"

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "crypto/x509.h"
#include "db/statement.h"
#include "launcher/cache/detail/meta_cache_state.h"
#include "launcher/deployments/deployment_file.h"
#include "launcher/trust/trust_root.h"

namespace launcher {

using namespace cache_detail;

namespace {

// The version is the first parameter and the name the second, the reverse of the argument order in
// set_preferred_application_version.
constexpr std::string_view kSetPreferredVersion = "UPDATE deps SET vrsn = ? WHERE name = ?;";

}  // namespace

base::Result<std::vector<DeploymentRecord>> metaCache::get_deployments() const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  // Holds the configuration text beside the record, because the backend address has no column of
  // its own and is taken from that text once all rows are read.
  struct Row {
    DeploymentInfo info;
    std::string conf;
  };
  std::vector<Row> rows;
  std::vector<DeploymentRecord> out;
  auto scan_error = [](const base::Error& e) {
    return base::fail(base::Error::wrap(e, "error scanning deployment query results"));
  };
  {
    StatementUse st(state_->stmts[kDepQuery]);
    for (;;) {
      auto row = st->step();
      if (!row) base::fatal("error querying installed deployments: " + row.error().text());
      if (!*row) break;
      Row r;
      // The entries follow the column order of kDepQuery, so a change to that query must be made
      // here too. Column 5 is the release list, which is read as text into `rels` and split
      // afterwards. Its slot must be set before the loop writes through it.
      std::string* texts[] = {&r.info.application, &r.info.app_version, &r.info.name, &r.info.logo_url,
                              &r.info.update_repo, nullptr, &r.conf};
      std::string rels;
      texts[5] = &rels;
      for (int i = 0; i < 7; ++i) {
        auto t = column_string(*st, i);
        // One unreadable column fails the whole listing, and the rows already gathered are
        // dropped.
        if (!t) return scan_error(t.error());
        *texts[i] = std::move(*t);
      }
      // The last launch time is the one integer column, so it is read apart from the seven texts.
      auto last = column_integer(*st, 7);
      if (!last) return scan_error(last.error());
      r.info.last_launched = *last;
      r.info.releases = split_commas(rels);
      rows.push_back(std::move(r));
    }
  }
  {
    StatementUse st(state_->stmts[kEncDepQuery]);
    std::vector<iEnclaveDeployment> enclaves;
    for (;;) {
      auto row = st->step();
      if (!row) base::fatal("error querying installed deployments: " + row.error().text());
      if (!*row) break;
      iEnclaveDeployment e;
      auto name = column_string(*st, 0);
      if (!name) return scan_error(name.error());
      auto logo = column_string(*st, 1);
      if (!logo) return scan_error(logo.error());
      auto encl = column_string(*st, 2);
      if (!encl) return scan_error(encl.error());
      e.name = std::move(*name);
      e.logo_url = std::move(*logo);
      // The servers of an enclave deployment are kept in one column as a comma-separated list.
      e.servers = split_commas(*encl);
      enclaves.push_back(std::move(e));
    }
    locks->conn.unlock();
    for (Row& r : rows) {
      // A stored text that cannot be parsed leaves the backend address unset. The deployment is
      // still listed, so it can be seen and deleted.
      if (auto config = parse_launch_config(r.conf)) r.info.backend_url = config->base_url;
      out.push_back(DeploymentRecord{std::move(r.info)});
    }
    for (iEnclaveDeployment& e : enclaves) out.push_back(DeploymentRecord{std::move(e)});
  }
  return out;
}

// The signature and the chain are stored without being checked here, so the caller must have
// verified them. The work goes in three steps: decode the text, see whether the name is already
// installed, then insert into the place for its kind.
base::Result<NewDeploymentResult> metaCache::new_deployment(std::string_view configuration, crypto::ByteView signature,
                                                            std::span<const crypto::Certificate> chain) const {
  // get_deployment_configuration decodes with the same base64 alphabet, so the two must change
  // together.
  std::string csig = base::base64_encode(signature, base::Base64::standard);
  std::string cert;
  // The blocks are joined in chain order and read back in that order, which keeps the trust root
  // last for the later check.
  for (const crypto::Certificate& c : chain) cert += c.to_pem();
  std::int64_t now = unix_now();

  NewDeploymentResult result;
  std::string name;
  iEnclaveDeployment enclave;
  LaunchConfig config;
  // The text alone decides the kind, and that choice fixes the decoder, the error code and the
  // insert statement used below.
  bool is_enclave = is_enclave_configuration(configuration);
  // Decoded before anything is stored: a configuration that cannot be is refused as a whole.
  if (is_enclave) {
    if (auto r = base::json::decode(configuration, enclave); !r) {
      base::log_line("error unmarshalling enclave deployment configuration: " + r.error().text());
      return base::fail(base::Error::coded(std::string(kBadEnclaveConfiguration),
                                           "error unmarshalling enclave deployment configuration: " + r.error().text()));
    }
    name = enclave.name;
  } else {
    if (auto r = base::json::decode(configuration, config); !r) {
      base::log_line("error unmarshalling deployment configuration: " + r.error().text());
      return base::fail(base::Error::coded(std::string(kBadLaunchConfiguration),
                                           "error unmarshalling deployment configuration: " + r.error().text()));
    }
    name = config.deployment;
  }

  // Taken after the encoding and decoding, so a refused configuration does not wait for, or hold
  // up, other operations.
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  {
    // Asked before the insert, because the insert replaces a row of the same name and afterwards
    // the two cases look alike. The locks are held across both, so the answer cannot go stale in
    // between.
    StatementUse st(state_->stmts[kDepExists]);
    base::Result<> r = st->bind_text(1, name);
    base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
    if (!row) {
      return base::fail(base::Error::wrap(row.error(), is_enclave ? "error inserting enclave deployment"
                                                                    : "error inserting new deployment"));
    }
    result.existed = *row;
  }
  if (is_enclave) {
    StatementUse st(state_->stmts[kEncDepInsert]);
    std::string servers = join_commas(enclave.servers);
    // The configuration is bound as the caller's text and not written anew from the decoded
    // fields. The signature covers those exact bytes, so even a changed space would make the later
    // check fail.
    base::Result<> r = st->bind_all(std::string_view(enclave.name), std::string_view(enclave.logo_url),
                                    std::string_view(servers), configuration, std::string_view(csig),
                                    std::string_view(cert), now);
    if (r) r = st->run();
    if (!r) return base::fail(base::Error::wrap(r.error(), "error inserting enclave deployment"));
    // The bound views point into `enclave`, so it is moved from after the statement has run.
    result.record.value = std::move(enclave);
    return result;
  }
  StatementUse st(state_->stmts[kDepInsert]);
  std::string rels = join_commas(config.allowed_releases);
  // Same rule as for the enclave row: the decoded fields fill the columns used for listing, and
  // the signed text goes in unchanged.
  base::Result<> r = st->bind_all(std::string_view(config.application), std::string_view(config.deployment),
                                  std::string_view(config.logo_url), std::string_view(config.update_repository),
                                  std::string_view(rels), configuration, std::string_view(csig),
                                  std::string_view(cert), now);
  if (r) r = st->run();
  if (!r) return base::fail(base::Error::wrap(r.error(), "error inserting new deployment"));
  // Built from the configuration just stored. The preferred version is left unset, matching the
  // replaced row, which does not carry over the one chosen earlier.
  DeploymentInfo info;
  info.application = config.application;
  info.name = config.deployment;
  info.backend_url = config.base_url;
  info.logo_url = config.logo_url;
  info.update_repo = config.update_repository;
  info.releases = config.allowed_releases;
  result.record.value = std::move(info);
  return result;
}

base::Result<void> metaCache::delete_deployment(std::string_view name) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kDepDelete]);
  base::Result<> r = st->bind_text(1, name);
  if (r) r = st->run();
  if (!r) return r;
  // The delete succeeds even when no row matches, so the change count tells an unknown name apart.
  if (state_->database.changes() == 0) return base::fail(lookup_error(kDeploymentNotFound));
  return {};
}

base::Result<DeploymentInfo> metaCache::get_deployment(std::string_view name) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kDepFind]);
  base::Result<> r = st->bind_text(1, name);
  base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
  // A failing query ends the process, while an unreadable column further down is returned as an
  // error.
  if (!row) base::fatal("error querying deployment configuration: " + row.error().text());
  if (!*row) return base::fail(lookup_error(kDeploymentNotFound));
  DeploymentInfo info;
  // The query does not return the name, so the one asked for is used.
  info.name = std::string(name);
  std::string rels;
  // The order is that of the columns of kDepFind. set_update_url reads the same query and relies
  // on the update address being at index 3.
  std::string* texts[] = {&info.application, &info.app_version, &info.logo_url, &info.update_repo, &rels};
  for (int i = 0; i < 5; ++i) {
    auto t = column_string(*st, i);
    if (!t) return base::fail(base::Error::wrap(t.error(), "error querying deployment configuration"));
    *texts[i] = std::move(*t);
  }
  info.releases = split_commas(rels);
  return info;
}

base::Result<std::optional<LaunchConfig>> metaCache::get_deployment_configuration(std::string_view name) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  // The three texts are moved out of the row, so the parsing and the signature checks below need
  // no connection.
  std::string conf, csig, cert;
  {
    StatementUse st(state_->stmts[kConfQuery]);
    base::Result<> r = st->bind_text(1, name);
    base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
    if (!row) base::fatal("error querying deployment configuration: " + row.error().text());
    // An unknown name is answered with none, not with "deployment-not-found" as get_deployment
    // does.
    if (!*row) return std::optional<LaunchConfig>();
    std::string* texts[] = {&conf, &csig, &cert};
    for (int i = 0; i < 3; ++i) {
      auto t = column_string(*st, i);
      if (!t) return base::fail(base::Error::wrap(t.error(), "error scanning deployment configuration query result"));
      *texts[i] = std::move(*t);
    }
  }
  locks->conn.unlock();

  // Parsed ahead of the signature check, so a damaged text is reported as an error and not as an
  // untrusted deployment. The result is handed out at the end, after verification.
  auto config = parse_launch_config(conf);
  if (!config) {
    return base::fail(base::Error::wrap(config.error(), "error unmarshalling deployment configuration from database"));
  }
  auto signature = base::base64_decode(csig, base::Base64::standard);
  if (!signature) {
    return base::fail(base::Error::wrap(signature.error(), "error decoding base64 deployment signature from database"));
  }
  std::vector<crypto::Certificate> chain;
  std::string_view rest = cert;
  // Each call moves `rest` past the block it returns, and the loop stops when no further block is
  // found. An empty column gives an empty chain, which is left to verify_signed to judge.
  while (auto block = crypto::pem_decode(rest, &rest)) {
    auto c = crypto::Certificate::parse_der(block->bytes);
    // One certificate that cannot be parsed fails the call. Skipping it would leave a chain other
    // than the one stored.
    if (!c) return base::fail(base::Error::wrap(c.error(), "error parsing deployment certificates from database"));
    chain.push_back(std::move(*c));
  }
  // Checks the stored text itself and not the parsed values, since the text is what was signed.
  if (auto ok = verify_signed(conf, *signature, chain); !ok) {
    // A broken link means the stored row itself is damaged; a signature or anchor that does
    // not hold means the deployment is not (or no longer) trusted.
    if (base::has_code(ok.error(), kBadChainLink)) {
      return base::fail(base::Error::wrap(ok.error(), "invalid deployment configuration in database"));
    }
    // An empty chain is not logged, because then there is no stored chain whose end could be
    // wrong.
    if (base::has_code(ok.error(), kUntrustedAnchor) && !chain.empty()) {
      base::log_line("stored certificate chain of deployment " + base::quote(name) +
                     " does not end at the built-in trust root");
    }
    // Callers cannot tell this from a name with no row. The log line above is the one hint, and a
    // signature that does not hold leaves none here.
    return std::optional<LaunchConfig>();
  }
  return std::optional<LaunchConfig>(std::move(*config));
}

// The stored address is read, compared and replaced under one hold of the locks, so no other
// change can come between the comparison and the write.
base::Result<void> metaCache::set_update_url(std::string_view name, std::string_view address) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  std::string stored;
  {
    StatementUse st(state_->stmts[kDepFind]);
    base::Result<> r = st->bind_text(1, name);
    base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
    if (!row) base::fatal("error querying deployment configuration: " + row.error().text());
    if (!*row) return {};
    // All five columns are read though just index 3, the update address, is kept. A damaged value
    // in another column therefore also stops the update with an error.
    for (int i = 0; i < 5; ++i) {
      auto t = column_string(*st, i);
      if (!t) return base::fail(base::Error::wrap(t.error(), "error scanning deployment configuration query result"));
      if (i == 3) stored = std::move(*t);
    }
  }
  // An empty address cannot clear the stored one, and an unchanged address causes neither a write
  // nor a log line.
  if (address.empty() || address == stored) return {};
  StatementUse st(state_->stmts[kSetUpdateUrl]);
  base::Result<> r = st->bind_all(address, name);
  if (r) r = st->run();
  if (!r) base::fatal("error setting update url: " + r.error().text());
  base::log_line("update url set for " + std::string(name) + " to " + std::string(address));
  return {};
}

base::Result<void> metaCache::set_last_launched(std::string_view name) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kUpdateLastLaunched]);
  // The change count is not looked at, so a name with no row passes as success. The time is bound
  // first, then the name.
  base::Result<> r = st->bind_all(unix_now(), name);
  if (r) r = st->run();
  if (!r) base::fatal("error setting last launched time: " + r.error().text());
  return {};
}

base::Result<void> metaCache::set_preferred_application_version(std::string_view deployment,
                                                                std::string_view version) const {
  // Takes the connection mutex alone, so it need not wait while get_application_path reads and
  // verifies a bundle under the cache mutex. After close() it fails here, before the database is
  // touched.
  auto lock = state_->lock_open(state_->conn_mutex);
  if (!lock) return base::fail(lock.error());
  auto st = state_->database.prepare(kSetPreferredVersion);
  if (!st) return base::fail(st.error());
  if (auto r = st->bind_all(version, deployment); !r) return r;
  // An UPDATE that matches no row succeeds, which is why an unknown deployment is no error.
  return st->run();
}

}  // namespace launcher
