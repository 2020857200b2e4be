// The platform API client: one typed client of one platform host's REST/JSON and WebSocket
// API. A client is made by new_client() and lives as long as its holder keeps it; there is
// nothing to close.
//
// Thread safety: one client serves any number of threads at once without external
// synchronisation. The only state that changes after construction is the stored session
// (set_session, clear_session, the keep-alive login, and every 401 reply dropping it).
//
// Every operation that talks to the platform takes a cancellation context last; left out, it
// runs with a context that is never cancelled. The defaults of the operations are given here
// only: a default binds by the static type of the call, so the implementation repeats none.
// What an operation gives back, by the kind of exchange it makes. Three operations send
// nothing (clear_session, set_session, generate_challenge_response), and wrap_with_user_key
// sends nothing when it is given the key; all others make one of these:
// - JSON requests (every operation not named below): a platform reply outside 200..299 gives
//   "Request failed with url: <url> and with status: <n>: <message>", under the operation's
//   own prefix where it has one (the batch-job operations, the simple log-ins, "Failed to
//   retrieve public key for user <id>"); the ErrorResponse (errors.h) is its cause. A 401 drops
//   the stored session first; with keep-alive credentials (Options::ska_credentials) and
//   RequestOpts::no_ska off, the client then logs in once and repeats the request once, whose
//   outcome is the answer (a second 401 fails as above), and a failed log-in gives "failed to
//   renew session: ..." with its cause. Without keep-alive, and for the log-in requests
//   themselves (request_session, request_vm_session, send_challenge_response,
//   send_vm_challenge_response and the simple log-ins over them, which never renew), the 401
//   fails as any other status does.
// - Chunk and object requests (upload_file_chunk, download_file_chunk, upload_object_chunk,
//   finish_object_upload, and the chunks of upload_file and download_file): a reply outside
//   200..299 gives the ErrorResponse's error itself. A 401 there neither drops the stored
//   session nor is repeated.
// - WebSocket dials (new_conn_to_host_updates, new_conn_to_vmc, new_conn_to_vm_updates,
//   new_vmc_internal): a refused upgrade, a 401 among them, is a failed dial, "websocket
//   connection to <url> failed: <cause>, with body: <nil>"; the stored session stays. The
//   three windowed dials dial again until their window passes (see below); new_vmc_internal
//   dials once.
// With keep-alive credentials and without no_ska, a request is preceded by a log-in when no
// session is stored or the stored one expires within kSessionRenewalMargin; before a JSON,
// chunk or object request its failure fails the request ("failed to renew session: ..."),
// before a dial the dial goes without a session. This holds also when RequestOpts::session
// carries the caller's session, which is then what the request sends, and a 401 of a JSON
// request under it still drops the stored session and logs in before the one repeat.
// A context cancelled or past its deadline: once the transport sees it, an error whose cause
// chain holds the context's own (base::is_context_canceled() or is_deadline_exceeded() hold),
// such as `Post "<url>": context canceled`; a transfer stops its stages and gives it as its
// error. The windowed dials are the exception: each dial fails at once, the loop goes on until
// its window passes, and the timeout error it then gives holds the context's only in its text.
// vm_proxy_setup takes no context and runs with one never cancelled.
// Returned records belong to the caller. Ids that go into request paths are refused (code
// "invalid-path-segment") when they would change what the path means.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/errors.h"
#include "apiclient/files_opts.h"
#include "apiclient/forms.h"
#include "apiclient/options.h"
#include "apiclient/session.h"
#include "apiclient/transfer.h"
#include "apiclient/types/types.h"
#include "apiclient/vm_opts.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "net/ws/connection.h"

namespace apiclient {

// Default name of the session cookie.
inline constexpr std::string_view kDefaultSessionCookieName = "VN_AUTH";
// The whole base address: group 1 the scheme, group 2 the host (with any port).
inline constexpr std::string_view kBaseURLRegex = "^(https?)://([^/]+)/?$";
// A stored session that expires sooner than this is renewed before a request (keep-alive).
inline constexpr std::chrono::seconds kSessionRenewalMargin{300};
// The largest platform reply read whole (a record, or an error's text); files are streamed.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

using WebSocket = std::unique_ptr<ws::Connection>;

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client() = default;

  using Ctx = base::Context;
  template <typename T = void>
  using Result = base::Result<T>;

  // ---- Sessions and login ----

  // Drops the stored session; sends nothing.
  virtual void clear_session() = 0;
  // Stores a copy of `session`, replacing any stored one; sends nothing.
  virtual void set_session(const SessionInfo& session) = 0;
  // Signs a login challenge; sends nothing.
  virtual Result<SessionChallengeResponse> generate_challenge_response(const ChallengeOpts& opts) = 0;

  virtual Result<MailboxSession> get_mailbox_session(const std::string& mailbox_id, const Ctx& ctx = {}) = 0;
  virtual Result<SessionInfo> get_session(const GetSessionOpts& opts, const Ctx& ctx = {}) = 0;
  virtual Result<SessionChallenge> request_session(const RequestSessionOpts& opts, const Ctx& ctx = {}) = 0;
  virtual Result<SessionChallenge> request_vm_session(const RequestVMSessionOpts& opts,
                                                      const Ctx& ctx = {}) = 0;
  virtual Result<AuthenticationSuccess> send_challenge_response(const SessionChallengeResponse& response,
                                                                const Ctx& ctx = {}) = 0;
  virtual Result<VMAuthenticationSuccess> send_vm_challenge_response(const SessionChallengeResponse& response,
                                                                     const Ctx& ctx = {}) = 0;
  virtual Result<AuthenticationSuccess> simple_authentication(const std::string& email,
                                                              const RSAPrivateKey& key,
                                                              const Ctx& ctx = {}) = 0;
  virtual Result<VMAuthenticationSuccess> simple_vm_authentication(const std::string& vm_id,
                                                                   const RSAPrivateKey& key,
                                                                   const Ctx& ctx = {}) = 0;

  // ---- Files, encrypted transfer, directories and file keys ----

  virtual Result<Directory> add_directory_entry(const AddDirectoryEntryOpts& opts, const Ctx& ctx = {}) = 0;
  virtual Result<FileKey> add_file_key(const AddFileKeyOpts& opts, const Ctx& ctx = {}) = 0;
  virtual Result<FileKey> add_user_file_key(const AddUserFileKeyOpts& opts, const Ctx& ctx = {}) = 0;
  virtual Result<Directory> create_directory(const std::string& parent_id, const std::string& entry_name,
                                             const RequestOpts& opts = {}, const Ctx& ctx = {}) = 0;
  virtual Result<FileInfo> create_file(const NewFileSpec& file, const RequestOpts& opts = {},
                                       const Ctx& ctx = {}) = 0;
  // Chunks written, and the first error (or the caller's cancellation). Fetches, decrypts and
  // writes on three threads of its own; a failed download to a path leaves no partial file.
  virtual TransferResult download_file(const DownloadFileOpts& opts, const Ctx& ctx = {}) = 0;
  // Bytes copied into the destination, and the error.
  virtual TransferResult download_file_chunk(const DownloadFileChunkOpts& opts, const Ctx& ctx = {}) = 0;
  virtual Result<Directory> get_directory(const std::string& dir_id, const RequestOpts& opts = {},
                                          const Ctx& ctx = {}) = 0;
  virtual Result<FileInfo> get_file_info(const std::string& file_id, const RequestOpts& opts = {},
                                         const Ctx& ctx = {}) = 0;
  virtual Result<Directory> get_group_directory(const std::string& group_id, const RequestOpts& opts = {},
                                                const Ctx& ctx = {}) = 0;
  virtual Result<Directory> get_user_directory(const RequestOpts& opts = {}, const Ctx& ctx = {}) = 0;
  virtual Result<RSAPublicKey> get_user_public_key(const std::string& user_id, const Ctx& ctx = {}) = 0;
  // The same under the caller's request options, so the request carries their session.
  virtual Result<RSAPublicKey> get_user_public_key(const std::string& user_id, const RequestOpts& opts,
                                                   const Ctx& ctx = {}) = 0;
  // Chunks sent, and the first error (or the caller's cancellation). Reads, encrypts and sends
  // on three threads of its own; events reach opts.progress from the calling thread in chunk
  // order (see transfer.h).
  virtual TransferResult upload_file(const UploadFileOpts& opts, const Ctx& ctx = {}) = 0;
  virtual Result<void> upload_file_chunk(const UploadFileChunkOpts& opts, const Ctx& ctx = {}) = 0;
  virtual Result<base::Bytes> wrap_with_user_key(const WrapWithUserKeyOpts& opts, const Ctx& ctx = {}) = 0;

  // ---- Forms ----

  virtual Result<void> encrypt_and_submit_form_data_with_token(const SubmitFormDataWithTokenOpts& opts,
                                                               const Ctx& ctx = {}) = 0;
  virtual Result<void> submit_form_data_with_token(const FormAppendWithTokenRequest& request,
                                                   const Ctx& ctx = {}) = 0;

  // ---- VMs, batch jobs, object upload, system information, SFTP, WebSocket connections ----

  virtual Result<VMInfo> add_authorized_user(const std::string& vm_id,
                                             const AddAuthorizedUsersRequest& request,
                                             const Ctx& ctx = {}) = 0;
  virtual Result<AttachedDriveInfo> attach_drive(const std::string& vm_id, const AttachDriveRequest& request,
                                                 const Ctx& ctx = {}) = 0;
  virtual Result<void> completed_batch_job(const CompletedBatchJobParams& params, const Ctx& ctx = {}) = 0;
  // The one request that runs without the client's time limit.
  virtual Result<VMInfo> create_virtual_machine(const CreateVMResquest& request, const Ctx& ctx = {}) = 0;
  virtual Result<void> finish_object_upload(const ObjectIdentifier& object, const Ctx& ctx = {}) = 0;
  virtual Result<BrickInfo> get_brick(const std::string& brick_id, const Ctx& ctx = {}) = 0;
  virtual Result<ObjectUploadInfo> get_object_upload_info(const ObjectType& type, const std::string& hash,
                                                          const Ctx& ctx = {}) = 0;
  // Fills `out` from the reply when it is not null.
  virtual Result<void> get_prereg_params(const std::string& vm_id, base::json::Value* out,
                                         const Ctx& ctx = {}) = 0;
  virtual Result<VMInfo> get_vm_info(const std::string& vm_id, const Ctx& ctx = {}) = 0;
  // Fills `out` from the reply when it is not null.
  virtual Result<void> get_vm_message(const std::string& vm_id, base::json::Value* out,
                                      const Ctx& ctx = {}) = 0;
  virtual Result<ObjectUploadInfo> init_object_upload(const ObjectType& type,
                                                      const InitObjectUploadRequest& request,
                                                      const Ctx& ctx = {}) = 0;
  // The three connections below dial until one succeeds or their window passes (15 s with 5 s
  // pauses; max_wait_minutes with 10 s pauses), then fail with "connection error: <last dial
  // error>: <name> connection timeout". A pause is not cut short by cancellation.
  virtual Result<WebSocket> new_conn_to_host_updates(const std::string& host_id, const Ctx& ctx = {}) = 0;
  virtual Result<WebSocket> new_conn_to_vmc(const std::string& vm_id, std::int64_t max_wait_minutes,
                                            const Ctx& ctx = {}) = 0;
  virtual Result<WebSocket> new_conn_to_vm_updates(const Ctx& ctx = {}) = 0;
  // One dial, without keep-alive renewal.
  virtual Result<WebSocket> new_vmc_internal(const std::string& vm_id, const Ctx& ctx = {}) = 0;
  virtual Result<void> power_off_virtual_machine(const std::string& vm_id, const Ctx& ctx = {}) = 0;
  virtual Result<void> preregister_batch_vm(const PreregisterBatchVMParams& params, const Ctx& ctx = {}) = 0;
  virtual Result<VMRegistration> register_vm(const VMRegistrationRequest& request, const Ctx& ctx = {}) = 0;
  virtual Result<void> remove_batch_vm(const std::string& vm_id, const Ctx& ctx = {}) = 0;
  // Succeeds when the platform allows the SFTP server `hostname`:`port` (port as decimal text).
  virtual Result<void> sftp_allowed(const std::string& hostname, const std::string& port,
                                    const RequestOpts& opts = {}, const Ctx& ctx = {}) = 0;
  virtual Result<void> shutdown_vm(const std::string& id, const Ctx& ctx = {}) = 0;
  virtual Result<void> shutdown_virtual_machine(const std::string& vm_id, const Ctx& ctx = {}) = 0;
  virtual Result<void> stop_batch_job(const StopBatchJobParams& params, const Ctx& ctx = {}) = 0;
  virtual Result<void> submit_batch_job(const SubmitBatchJobParams& params, const Ctx& ctx = {}) = 0;
  virtual Result<SystemInfo> system_info(const std::string& vm_id, const SystemInfoRequest& request,
                                         const Ctx& ctx = {}) = 0;
  virtual Result<void> update_batch_job(const UpdateBatchJobParams& params, const Ctx& ctx = {}) = 0;
  virtual Result<void> upload_object_chunk(const UploadObjectChunkOpts& opts, const Ctx& ctx = {}) = 0;
  virtual Result<void> upload_vm_log(const vmLogEntry& entry, const Ctx& ctx = {}) = 0;
  // The one operation without a context: it always runs with one never cancelled.
  virtual Result<ProxyRegistration> vm_proxy_setup(const std::string& vm_id, const RequestOpts& opts) = 0;
  virtual Result<VMInfo> verify_vm(const std::string& vm_id, const Ctx& ctx = {}) = 0;

};

// Makes a client. Fails with kErrNoHost when neither host nor base_url is given, and with
// "Invalid BaseURL" when the base address (given, or made from host) is not a bare
// "http(s)://host[:port]" with at most one trailing "/".
base::Result<std::unique_ptr<Client>> new_client(const Options& options);

}  // namespace apiclient
