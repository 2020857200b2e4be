/*
 * Turns requests about storage accounts into entries of the server's account registry. An OAuth
 * sign-in takes two requests: the first redirects to the provider, the second takes the pending
 * flow by provider and state, exchanges the code for a token and passes it to setup_api_client,
 * which makes a client and registers the user. SFTP needs one request, which connects, asks for
 * the account details and registers the user itself. The handlers keep no state of their own, and
 * a step that fails ends the request.
 */
#include "launcher/appserver/account_routes.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "apiclient/client.h"
#include "base/json/field.h"
#include "base/log.h"
#include "launcher/appserver/drive_routes.h"
#include "launcher/reply/reply.h"
#include "net/ssh/session.h"
#include "vmserver/accounts/box_client.h"
#include "vmserver/accounts/dropbox_client.h"
#include "vmserver/accounts/google_client.h"
#include "vmserver/accounts/onedrive_client.h"
#include "vmserver/accounts/sftp_client.h"
#include "vmserver/accounts/user_manager.h"
#include "vmserver/oauth/oauth.h"
#include "vmserver/oauth/token.h"

namespace launcher {

// The script in the completion page spells out this channel name and the message below as
// literals, so a change to either has to be made in the page as well.
const std::string_view kOAuthChannel = "Varnic-creds";
const std::string_view kOAuthCompleteMessage = "auth-complete";

const std::string_view kOAuthCompletionPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Varnic providers redirection</title>
<base href="/">
<link rel="icon" type="image/x-icon" href="img/brand/favicon.ico">
<style>html, body { margin: 0; width: 100%; height: 100%; }</style>
</head>
<body>
<script>
const channel = new BroadcastChannel("Varnic-creds");
channel.postMessage("auth-complete");
channel.close();
window.close();
</script>
</body>
</html>
)html";

namespace {

using base::json::field;

// The JSON body of both SFTP routes. The session serves the platform's permission check alone, so
// a read-only connection ignores it.
struct sftpArgs {
  std::string hostname;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  std::string root_dir;
  std::string session;

  static constexpr auto json_fields() {
    return base::Fields{field("hostname", &sftpArgs::hostname), field("port", &sftpArgs::port),
                        field("username", &sftpArgs::username), field("password", &sftpArgs::password),
                        field("rootdir", &sftpArgs::root_dir),  field("session", &sftpArgs::session)};
  }
};

struct LogoutUserParams {
  std::string id;
  static constexpr auto json_fields() { return base::Fields{field("id", &LogoutUserParams::id)}; }
};

// A line on standard output, where the application server's progress lines go.
void print_line(const std::string& line) {
  // A newline is added only when missing, so "a" with or without one prints a single line and an
  // empty string prints a blank one.
  std::string text = line;
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Every failure of these routes is a plain error: 500 with the code "unknown".
void fail_with(http::ResponseWriter& w, std::string text) { (void)error_http_json(w, base::Error(std::move(text))); }

// Logs a body that did not decode by the decoder's message alone: the bodies of these routes
// carry passwords and session ids.
void log_bad_body(const base::Error& err) {
  const base::Error* cause = err.cause();
  base::logf("error parsing request body: %s", (cause != nullptr ? *cause : err).text().c_str());
}

// Answers the error itself when the server has no registry, so a caller that gets null must return
// without writing to w. The plain pointer stays valid as long as s, whose const setup holds the
// shared one.
vmserver::accounts::UserManagerInterface* registry_of(const appServer& s, http::ResponseWriter& w) {
  if (!s.oauth_manager()) fail_with(w, "no account registry");
  return s.oauth_manager().get();
}

// A new sign-in's token for the client an account already has; false for a client that
// takes none.
bool renew_client_token(vmserver::accounts::OAuthClient* client, const vmserver::oauth::Token& token) {
  auto* renewal = dynamic_cast<vmserver::accounts::TokenRenewal*>(client);
  if (renewal == nullptr) return false;
  renewal->renew_token(token);
  return true;
}

// The shared body of the two SFTP routes; read_write chooses the permission check and the kind of
// client. The account is registered only after the connection, the client and the account details
// have all succeeded, so a failed attempt leaves no entry behind.
void create_sftp_client(const appServer& s, http::Request& r, http::ResponseWriter& w, bool read_write) {
  sftpArgs args;
  if (auto ok = read_json(w, r, args); !ok) {
    log_bad_body(ok.error());
    return;
  }
  vmserver::accounts::UserManagerInterface* registry = registry_of(s, w);
  if (registry == nullptr) return;
  const std::string port = std::to_string(args.port);
  const std::string address = args.hostname + ":" + port;

  if (read_write) {
    // The permission check comes before the connection, so a refusal ends the request before the
    // password is used.
    const std::string host = s.vn_host();
    apiclient::Options options;
    options.host = host;
    auto platform = apiclient::new_client(options);
    if (!platform) {
      fail_with(w, "failed to create varnic client: " + platform.error().text());
      return;
    }
    apiclient::RequestOpts opts;
    opts.session = args.session;
    if (auto allowed = (*platform)->sftp_allowed(args.hostname, port, opts); !allowed) {
      std::string text = "sftp not allowed for [" + address + "], " + allowed.error().text();
      print_line(text);
      fail_with(w, std::move(text));
      return;
    }
  }

  ssh::SessionOptions options;
  options.host = args.hostname;
  options.port = static_cast<int>(args.port);
  options.user = args.username;
  options.password = args.password;
  auto conn = ssh::Session::connect(options);
  if (!conn) {
    // The settings as printed leave the password out.
    print_line("Err " + conn.error().text() + ", " + address + ", {User:" + options.user +
               " Auth:[password] HostKeyCallback:known_hosts Timeout:" +
               std::to_string(options.timeout.count()) + "ms}");
    fail_with(w, "unable to connect to [" + address + "]: " + conn.error().text());
    return;
  }
  auto client = read_write ? vmserver::accounts::new_sftp_rw_client(*conn, args.root_dir)
                           : vmserver::accounts::new_sftp_ro_client(*conn, args.root_dir);
  if (!client) {
    fail_with(w, "unable to start sftp subsytem: " + client.error().text());
    return;
  }
  auto details = (*client)->get_account_details();
  if (!details) {
    fail_with(w, "could not get account details " + details.error().text());
    return;
  }
  vmserver::accounts::User user;
  static_cast<vmserver::accounts::UserDetails&>(user) = std::move(*details);
  // For user "demo" on host "nas" and port 22 the id is "demo@nas:22". The root folder and the
  // access kind are not part of it, so a read-only and a read-write connection with the same
  // log-in share one id.
  user.id = args.username + "@" + address;
  user.client = std::move(*client);
  // An account connected already keeps its first connection; this one closes with `user`.
  (void)registry->add_user(user);
  w.write_header(200);
}

}  // namespace

// The segment ends at the next slash or at the end of the path: "/proxy/oauth/box/accesstoken" and
// "/proxy/oauth/box" both give "box". A path without the full prefix, such as "/proxy/oauth" with
// no closing slash, gives an empty string.
std::string get_provider(std::string_view path) {
  constexpr std::string_view prefix = "/proxy/oauth/";
  if (!path.starts_with(prefix)) return {};
  std::string_view rest = path.substr(prefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

// Rebuilding the path from its provider and comparing the whole rules out anything longer:
// "/proxy/oauth/box" matches, while "/proxy/oauth/box/accesstoken" and "/proxy/oauth/box/" do not.
bool starts_sign_in(const http::Request& head) {
  const std::string provider = get_provider(head.path);
  return head.method == "GET" && !provider.empty() && head.path == "/proxy/oauth/" + provider;
}

base::Result<void> setup_api_client(const appServer& s, const vmserver::oauth::Token& token, const std::string& provider) {
  if (!s.oauth_manager()) return base::fail("no account registry");
  std::shared_ptr<vmserver::accounts::OAuthClient> client;
  if (provider == vmserver::oauth::kBox) {
    client = vmserver::accounts::new_box_client(token);
  } else if (provider == vmserver::oauth::kDropbox) {
    client = vmserver::accounts::new_drop_box_client(token);
  } else if (provider == vmserver::oauth::kOnedrive) {
    client = vmserver::accounts::new_one_drive_client(token);
  } else if (provider == vmserver::oauth::kGoogleDrive) {
    client = vmserver::accounts::new_google_client(token);
  }
  if (!client) return base::fail("unsupported provider");
  // A failure here leaves the registry untouched, and the details supply the account id from which
  // the key is built.
  auto details = client->get_account_details();
  if (!details) return base::fail(details.error());
  vmserver::accounts::User user;
  static_cast<vmserver::accounts::UserDetails&>(user) = std::move(*details);
  // Account "42" at provider "box" becomes "42-box", so equal account ids at two providers stay
  // apart.
  user.id = user.account_id + "-" + user.provider;
  user.client = client;
  if (s.oauth_manager()->add_user(user)) return {};
  // Connected already: the registered client, which the account's mounted drives share, takes
  // the new token, so they work again once the old token has expired or been revoked.
  auto known = s.oauth_manager()->get_user(user.id);
  // The whole entry is replaced only when the lookup fails, the entry has no client, or its client
  // cannot take a new token.
  if (!known || !known->client || !renew_client_token(known->client.get(), token)) {
    return s.oauth_manager()->update_user(user.id, user);
  }
  return {};
}

void handle_get_auth_token(const appServer& s, http::Request& r, http::ResponseWriter& w) {
  auto url = vmserver::oauth::get_auth_token_url(get_provider(r.path), std::to_string(s.port()));
  if (!url) {
    fail_with(w, "could not get auth token url " + url.error().text());
    return;
  }
  w.header().set("Location", *url);
  w.write_header(307);
}

void handle_get_access_token(const appServer& s, http::Request& r, http::ResponseWriter& w) {
  // The provider came back to OneDrive's registered "localhost" address: the sign-in completes
  // on 127.0.0.1, so that the completion page runs in the application's origin.
  if (std::string_view(r.header.get("Host")).starts_with("localhost") ||
      (!r.header.has("Host") && std::string_view(r.host).starts_with("localhost"))) {
    w.header().set("Location", "http://127.0.0.1:" + std::to_string(s.port()) + r.url_text());
    w.write_header(301);
    return;
  }
  const std::string provider = get_provider(r.path);
  auto flow = vmserver::oauth::take_pending(provider, r.query("state"));
  if (!flow) {
    fail_with(w, flow.error().text());
    return;
  }
  auto token = vmserver::oauth::exchange_code(*flow, r.query("code"));
  if (!token) {
    fail_with(w, "could not get access token " + token.error().text());
    return;
  }
  // Registration comes before the completion message, so a page that reloads the account list on
  // hearing it finds the new account there.
  if (auto added = setup_api_client(s, *token, provider); !added) {
    fail_with(w, "could not setup api client " + added.error().text());
    return;
  }
  // The page tells the pages of its own origin, the application's in a browser. The
  // application in the window, of another origin, hears it from the window's page.
  s.post_to_window(kOAuthChannel, kOAuthCompleteMessage);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(200);
  (void)w.write(kOAuthCompletionPage);
}

void handle_get_logged_in_accounts(const appServer& s, http::Request&, http::ResponseWriter& w) {
  vmserver::accounts::UserManagerInterface* registry = registry_of(s, w);
  if (registry == nullptr) return;
  auto encoded = base::json::encode(registry->get_all_users());
  if (!encoded) {
    (void)error_http_json(w, encoded.error());
    return;
  }
  write_json_body(w, *encoded);
}

void handle_logout(const appServer& s, http::Request& r, http::ResponseWriter& w) {
  LogoutUserParams params;
  if (auto ok = read_json(w, r, params); !ok) {
    log_bad_body(ok.error());
    return;
  }
  vmserver::accounts::UserManagerInterface* registry = registry_of(s, w);
  if (registry == nullptr) return;
  // The account leaves the registry before its drives are removed, and a failure to remove them
  // does not bring it back; the 200 below is then left out.
  registry->remove_user(params.id);
  if (!remove_account_drives(local_drive_manager(s).get(), params.id, w)) return;
  w.write_header(200);
}

void handle_create_sftp_ro_client(const appServer& s, http::Request& r, http::ResponseWriter& w) {
  create_sftp_client(s, r, w, false);
}

void handle_create_sftp_rw_client(const appServer& s, http::Request& r, http::ResponseWriter& w) {
  create_sftp_client(s, r, w, true);
}

}  // namespace launcher
