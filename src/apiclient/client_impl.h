// The one implementation of Client, with the building blocks its operations share: request
// building with the session cookie, the JSON round trip, the error record of a failed reply
// and the WebSocket dial. For the client's own source files and its tests.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/json/reader.h"
#include "crypto/bytes.h"
#include "base/json/writer.h"
#include "net/http/client.h"

namespace apiclient {

// `name=value` as a request's Cookie header carries it: bytes that cannot appear in a cookie
// value are dropped and a value with a blank or comma is quoted; CR and LF in the name become
// "-".
std::string cookie_pair(std::string_view name, std::string_view value);

// A chunk whose encryption is still under way (detail/chunk_sealing.h).
class ChunkSealing;

class clientImpl final : public Client {
 public:
  static base::Result<std::unique_ptr<clientImpl>> create(const Options& options);

  const std::string& host() const { return varnic_host_; }
  const std::string& base_url() const { return varnic_base_url_; }
  const std::string& base_ws_url() const { return varnic_base_ws_url_; }
  bool use_tls() const { return use_tls_; }
  const std::string& session_cookie_name() const { return session_cookie_name_; }
  // A copy of the stored session.
  std::optional<SessionInfo> stored_session() const;

  // A request to base_url() + path ("/" put in front when missing) with the session cookie
  // and the context bound; no body and no other header. With keep-alive credentials and
  // without no_ska the stored session is renewed first.
  // A reply it keeps whole (one not given to a body_sink) is bounded by kMaxReplyBytes.
  base::Result<http::ClientRequest> new_request(const Ctx& ctx, std::string_view method, std::string_view path,
                                                const RequestOpts& opts);
  // Sends `req`; a reply beyond its bound is the error "the platform's reply is larger than
  // 16 MiB", coded "too-large".
  base::Result<http::ClientResponse> exchange(const http::ClientRequest& req);

  // One JSON exchange (two after a 401 that a keep-alive login answers): sends `body` (JSON
  // text, when given) and gives the reply body of a 2xx reply. With `no_time_limit` the
  // client's overall limit does not apply to this exchange.
  base::Result<std::string> round_trip(const Ctx& ctx, std::string_view method, std::string_view path,
                                       const std::optional<std::string>& body, const RequestOpts& opts,
                                       bool no_time_limit = false);

  // round_trip with `payload` encoded as the JSON body (none when null) and the first JSON
  // value of the reply decoded into `result` (ignored when null).
  template <typename P, typename R>
  base::Result<void> do_round_trip_json(const Ctx& ctx, std::string_view method, std::string_view path,
                                        const P* payload, R* result, const RequestOpts& opts,
                                        bool no_time_limit = false) {
    std::optional<std::string> body;
    if (payload != nullptr) {
      auto text = base::json::encode(*payload);
      if (!text) return std::unexpected(text.error());
      body = std::move(*text);
    }
    auto reply = round_trip(ctx, method, path, body, opts, no_time_limit);
    if (!reply) return std::unexpected(reply.error());
    if (result == nullptr) return {};
    auto value = base::json::first_value(*reply);
    if (!value) return std::unexpected(value.error());
    return base::json::decode(*value, *result);
  }

  // The ErrorResponse of a reply.
  static ErrorResponse extract_error(const http::ClientResponse& reply);

  // PUT of one encrypted chunk as the multipart part "file" (file name = file_id); with
  // size > 0 the query "size" is added. A reply outside 2xx gives its ErrorResponse as the
  // error itself. With `sealing`, `data` is still being encrypted: each byte goes out once
  // the sealing says it is ready, and a failed sealing ends the request.
  base::Result<void> send_chunk(const Ctx& ctx, const RequestOpts& opts, const std::string& file_id,
                                std::int64_t chunk_num, crypto::ByteView data, std::int64_t size,
                                std::shared_ptr<ChunkSealing> sealing = nullptr);
  // GET of one encrypted chunk into `dest`: the bytes copied and the error.
  TransferResult fetch_chunk(const Ctx& ctx, const RequestOpts& opts, const std::string& file_id,
                             std::int64_t chunk_num, base::ByteSink& dest);

  // Opens a WebSocket connection to base_ws_url() + path, carrying the session cookie (an
  // empty Cookie header when there is none).
  base::Result<WebSocket> dial_ws(const Ctx& ctx, std::string_view path, const RequestOpts& opts);

  // ---- Client ----

  void clear_session() override;
  void set_session(const SessionInfo& session) override;
  Result<SessionChallengeResponse> generate_challenge_response(const ChallengeOpts& opts) override;
  Result<MailboxSession> get_mailbox_session(const std::string& mailbox_id, const Ctx& ctx) override;
  Result<SessionInfo> get_session(const GetSessionOpts& opts, const Ctx& ctx) override;
  Result<SessionChallenge> request_session(const RequestSessionOpts& opts, const Ctx& ctx) override;
  Result<SessionChallenge> request_vm_session(const RequestVMSessionOpts& opts, const Ctx& ctx) override;
  Result<AuthenticationSuccess> send_challenge_response(const SessionChallengeResponse& response,
                                                        const Ctx& ctx) override;
  Result<VMAuthenticationSuccess> send_vm_challenge_response(const SessionChallengeResponse& response,
                                                             const Ctx& ctx) override;
  Result<AuthenticationSuccess> simple_authentication(const std::string& email, const RSAPrivateKey& key,
                                                      const Ctx& ctx) override;
  Result<VMAuthenticationSuccess> simple_vm_authentication(const std::string& vm_id, const RSAPrivateKey& key,
                                                           const Ctx& ctx) override;

  Result<Directory> add_directory_entry(const AddDirectoryEntryOpts& opts, const Ctx& ctx) override;
  Result<FileKey> add_file_key(const AddFileKeyOpts& opts, const Ctx& ctx) override;
  Result<FileKey> add_user_file_key(const AddUserFileKeyOpts& opts, const Ctx& ctx) override;
  Result<Directory> create_directory(const std::string& parent_id, const std::string& entry_name,
                                     const RequestOpts& opts, const Ctx& ctx) override;
  Result<FileInfo> create_file(const NewFileSpec& file, const RequestOpts& opts,
                               const Ctx& ctx) override;
  TransferResult download_file(const DownloadFileOpts& opts, const Ctx& ctx) override;
  TransferResult download_file_chunk(const DownloadFileChunkOpts& opts, const Ctx& ctx) override;
  Result<Directory> get_directory(const std::string& dir_id, const RequestOpts& opts,
                                  const Ctx& ctx) override;
  Result<FileInfo> get_file_info(const std::string& file_id, const RequestOpts& opts,
                                 const Ctx& ctx) override;
  Result<Directory> get_group_directory(const std::string& group_id, const RequestOpts& opts,
                                        const Ctx& ctx) override;
  Result<Directory> get_user_directory(const RequestOpts& opts, const Ctx& ctx) override;
  Result<RSAPublicKey> get_user_public_key(const std::string& user_id, const Ctx& ctx) override;
  Result<RSAPublicKey> get_user_public_key(const std::string& user_id, const RequestOpts& opts,
                                           const Ctx& ctx) override;
  TransferResult upload_file(const UploadFileOpts& opts, const Ctx& ctx) override;
  Result<void> upload_file_chunk(const UploadFileChunkOpts& opts, const Ctx& ctx) override;
  Result<base::Bytes> wrap_with_user_key(const WrapWithUserKeyOpts& opts, const Ctx& ctx) override;

  Result<void> encrypt_and_submit_form_data_with_token(const SubmitFormDataWithTokenOpts& opts,
                                                       const Ctx& ctx) override;
  Result<void> submit_form_data_with_token(const FormAppendWithTokenRequest& request,
                                           const Ctx& ctx) override;

  Result<VMInfo> add_authorized_user(const std::string& vm_id, const AddAuthorizedUsersRequest& request,
                                     const Ctx& ctx) override;
  Result<AttachedDriveInfo> attach_drive(const std::string& vm_id, const AttachDriveRequest& request,
                                         const Ctx& ctx) override;
  Result<void> completed_batch_job(const CompletedBatchJobParams& params, const Ctx& ctx) override;
  Result<VMInfo> create_virtual_machine(const CreateVMResquest& request, const Ctx& ctx) override;
  Result<void> finish_object_upload(const ObjectIdentifier& object, const Ctx& ctx) override;
  Result<BrickInfo> get_brick(const std::string& brick_id, const Ctx& ctx) override;
  Result<ObjectUploadInfo> get_object_upload_info(const ObjectType& type, const std::string& hash,
                                                  const Ctx& ctx) override;
  Result<void> get_prereg_params(const std::string& vm_id, base::json::Value* out,
                                 const Ctx& ctx) override;
  Result<VMInfo> get_vm_info(const std::string& vm_id, const Ctx& ctx) override;
  Result<void> get_vm_message(const std::string& vm_id, base::json::Value* out, const Ctx& ctx) override;
  Result<ObjectUploadInfo> init_object_upload(const ObjectType& type, const InitObjectUploadRequest& request,
                                              const Ctx& ctx) override;
  Result<WebSocket> new_conn_to_host_updates(const std::string& host_id, const Ctx& ctx) override;
  Result<WebSocket> new_conn_to_vmc(const std::string& vm_id, std::int64_t max_wait_minutes,
                                    const Ctx& ctx) override;
  Result<WebSocket> new_conn_to_vm_updates(const Ctx& ctx) override;
  Result<WebSocket> new_vmc_internal(const std::string& vm_id, const Ctx& ctx) override;
  Result<void> power_off_virtual_machine(const std::string& vm_id, const Ctx& ctx) override;
  Result<void> preregister_batch_vm(const PreregisterBatchVMParams& params, const Ctx& ctx) override;
  Result<VMRegistration> register_vm(const VMRegistrationRequest& request, const Ctx& ctx) override;
  Result<void> remove_batch_vm(const std::string& vm_id, const Ctx& ctx) override;
  Result<void> sftp_allowed(const std::string& hostname, const std::string& port,
                            const RequestOpts& opts, const Ctx& ctx) override;
  Result<void> shutdown_vm(const std::string& id, const Ctx& ctx) override;
  Result<void> shutdown_virtual_machine(const std::string& vm_id, const Ctx& ctx) override;
  Result<void> stop_batch_job(const StopBatchJobParams& params, const Ctx& ctx) override;
  Result<void> submit_batch_job(const SubmitBatchJobParams& params, const Ctx& ctx) override;
  Result<SystemInfo> system_info(const std::string& vm_id, const SystemInfoRequest& request,
                                 const Ctx& ctx) override;
  Result<void> update_batch_job(const UpdateBatchJobParams& params, const Ctx& ctx) override;
  Result<void> upload_object_chunk(const UploadObjectChunkOpts& opts, const Ctx& ctx) override;
  Result<void> upload_vm_log(const vmLogEntry& entry, const Ctx& ctx) override;
  Result<ProxyRegistration> vm_proxy_setup(const std::string& vm_id, const RequestOpts& opts) override;
  Result<VMInfo> verify_vm(const std::string& vm_id, const Ctx& ctx) override;

 private:
  clientImpl() = default;

  // Dials path until a connection is made or `window` has passed, pausing `pause` after
  // each failed dial; then fails with "connection error: <last dial error>: <timeout_text>"
  // (the bare timeout text when no dial was made).
  base::Result<WebSocket> dial_ws_within(const Ctx& ctx, const std::string& path, std::chrono::nanoseconds window,
                                         std::chrono::nanoseconds pause, std::string_view timeout_text);
  // A raw exchange of the object upload: a reply outside 2xx gives its ErrorResponse.
  base::Result<void> send_raw(const Ctx& ctx, std::string_view method, const std::string& path, std::string body);

  TransferResult upload_file_pipeline(const Ctx& ctx, const UploadFileOpts& opts);
  TransferResult download_file_pipeline(const Ctx& ctx, const DownloadFileOpts& opts);

  // The session cookie's value for a request, if any (see new_request).
  std::optional<std::string> get_session_cookie(const Ctx& ctx, const RequestOpts& opts);
  // Logs in again with the keep-alive credentials when no session is stored or the stored one
  // expires within kSessionRenewalMargin.
  base::Result<void> renew_session(const Ctx& ctx);
  base::Result<void> request_session_with_credentials(const Ctx& ctx);
  bool may_renew(const RequestOpts& opts) const { return ska_credentials_ != nullptr && !opts.no_ska; }

  // All fixed after construction.
  std::shared_ptr<http::CookieJar> cookie_jar_;
  std::unique_ptr<http::Client> http_cli_;
  std::string varnic_host_;
  std::string varnic_base_url_;
  std::string varnic_base_ws_url_;
  bool use_tls_ = false;
  std::string session_cookie_name_;
  std::optional<std::string> trusted_certificates_pem_;
  std::shared_ptr<const SessionKeepAliveCredentials> ska_credentials_;

  mutable std::shared_mutex mut_session_;
  std::optional<SessionInfo> session_info_;  // guarded by mut_session_
};

}  // namespace apiclient
