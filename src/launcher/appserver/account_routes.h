// The application server's storage-account routes: starting and completing a provider's OAuth
// sign-in, listing and signing out connected accounts, and connecting SFTP servers with an SSH
// password log-in. The accounts live in the server's registry (oauth_manager) and nowhere
// else; the pending sign-in is the one process-wide flow of vmserver/oauth.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/appserver/application_server.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace vmserver::oauth {
struct Token;
}

namespace launcher {

// GET "/proxy/oauth/<provider>": starts a sign-in and redirects (307) to the provider.
void handle_get_auth_token(const appServer& s, http::Request& r, http::ResponseWriter& w);
// GET "/proxy/oauth/<provider>/accesstoken": the provider's return with "code" and "state";
// exchanges the code, adds the account and answers the completion page.
void handle_get_access_token(const appServer& s, http::Request& r, http::ResponseWriter& w);
// GET "/proxy/oauth": every connected account.
void handle_get_logged_in_accounts(const appServer& s, http::Request& r, http::ResponseWriter& w);
// DELETE "/proxy/oauth": {"id"}; signs the account out and removes its mounted drives.
void handle_logout(const appServer& s, http::Request& r, http::ResponseWriter& w);
// POST "/proxy/sftp" and "/proxy/sftprw": connects an SFTP server as a read-only or read-write
// account; the read-write kind first asks the platform whether the server may be used.
void handle_create_sftp_ro_client(const appServer& s, http::Request& r, http::ResponseWriter& w);
void handle_create_sftp_rw_client(const appServer& s, http::Request& r, http::ResponseWriter& w);

// The provider key of a sign-in path: the segment after "/proxy/oauth/".
std::string get_provider(std::string_view path);

// Whether `head` starts a sign-in (GET "/proxy/oauth/<provider>"), which replaces the pending
// one: the TCP door lets no other site's page navigate there. The provider's return to
// ".../accesstoken" is a navigation from the provider's site and is no start.
bool starts_sign_in(const http::Request& head);

// Makes the account's client from a sign-in's token, asks it for the account and adds the
// account to the registry. Signing in again to a connected account renews the token of the
// client it already has.
base::Result<void> setup_api_client(const appServer& s, const vmserver::oauth::Token& token, const std::string& provider);

// The page a completed sign-in shows: it posts kOAuthCompleteMessage on the broadcast channel
// kOAuthChannel, for the application's pages of the same origin, and closes its window. The
// completion is also posted on that channel in the window's page (appServer::post_to_window).
extern const std::string_view kOAuthCompletionPage;
extern const std::string_view kOAuthChannel;          // "Varnic-creds"
extern const std::string_view kOAuthCompleteMessage;  // "auth-complete"

}  // namespace launcher
