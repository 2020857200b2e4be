// VM, batch-job, brick, object-upload, system-information, SFTP and proxy endpoints, and the
// WebSocket connections with their retry windows.
#include <algorithm>
#include <thread>

#include "apiclient/client_impl.h"
#include "apiclient/paths.h"

namespace apiclient {

namespace {

using Null = base::json::Value;

// Window and pause for the two update connections. If every dial fails at once, dials start at
// about 0, 5 and 10 seconds; after the third pause the 15 seconds are over, so there are at most
// three.
constexpr std::chrono::seconds kUpdatesWindow{15};
constexpr std::chrono::seconds kUpdatesPause{5};
// Used with a window the caller gives in minutes. A window of one minute allows at most six dials,
// at about 0, 10, 20, 30, 40 and 50 seconds.
constexpr std::chrono::seconds kVMCPause{10};
// Longer waits are taken as this one, so that the deadline stays on the clock.
constexpr std::int64_t kMaxWaitMinutes = 100LL * 366 * 24 * 60;

// Checks ids before they are joined into a URL path. Each pair is a label for check_path_segment
// and a pointer to the id; the pointers avoid copying the strings, must not be null and need to
// stay valid only for this call. Checking stops at the first failure, so the order of the list
// decides which error the caller sees.
base::Result<void> check_ids(std::initializer_list<std::pair<std::string_view, const std::string*>> ids) {
  for (const auto& [what, value] : ids) {
    if (auto r = check_path_segment(what, *value); !r) return r;
  }
  return {};
}

// Joins the outcome of a round trip with the value it filled. On failure the value is dropped,
// even if partly filled. Callers run the request in a statement of its own first: in a single
// expression the value could be moved or copied before the reply had been written to it, as the
// order of evaluating arguments is not fixed.
template <typename T>
base::Result<T> value_or_error(base::Result<void> r, T value) {
  if (!r) return std::unexpected(r.error());
  return value;
}

// Adds context to a failure and leaves success alone. The batch-job methods use it for both the id
// check and the request, so either failure reads the same way to their callers.
base::Result<void> wrapped(base::Result<void> r, std::string_view context) {
  if (!r) return base::fail(base::Error::wrap(r.error(), context));
  return {};
}

}  // namespace

// ---- JSON endpoints ----

base::Result<void> clientImpl::submit_batch_job(const SubmitBatchJobParams& params, const Ctx& ctx) {
  if (auto r = check_ids({{"job id", &params.job_id}}); !r) return wrapped(r, "failed to submit batch job");
  // Filled by position: job_properties lands in slurm_data. Script and user are both strings, so
  // swapping them here or in the struct would still compile. The job id is left out because it
  // goes in the path.
  submitBatchJobBody body{params.script, params.job_properties, params.user};
  // The cast gives the null a pointee type, which a bare nullptr lacks, and stands for a reply
  // whose content is not kept.
  return wrapped(do_round_trip_json(ctx, "POST", "/batch/" + params.job_id, &body, static_cast<Null*>(nullptr), {}),
                 "failed to submit batch job");
}

base::Result<void> clientImpl::update_batch_job(const UpdateBatchJobParams& params, const Ctx& ctx) {
  if (auto r = check_ids({{"job id", &params.job_id}}); !r) return wrapped(r, "failed to update batch job");
  // Same path as submit_batch_job; the method, PUT instead of POST, is what tells an update from a
  // submission.
  return wrapped(do_round_trip_json(ctx, "PUT", "/batch/" + params.job_id, &params.job_properties,
                                    static_cast<Null*>(nullptr), {}),
                 "failed to update batch job");
}

base::Result<void> clientImpl::completed_batch_job(const CompletedBatchJobParams& params, const Ctx& ctx) {
  if (auto r = check_ids({{"job id", &params.job_id}}); !r) return wrapped(r, "failed to finish batch job");
  // The exit code is sent as given, including zero and negative values.
  completedBatchJobBody body{params.exit_code};
  return wrapped(do_round_trip_json(ctx, "POST", "/batch/" + params.job_id + "/complete", &body,
                                    static_cast<Null*>(nullptr), {}),
                 "failed to finish batch job");
}

base::Result<void> clientImpl::preregister_batch_vm(const PreregisterBatchVMParams& params, const Ctx& ctx) {
  if (auto r = check_ids({{"job id", &params.job_id}}); !r) return wrapped(r, "failed to preregister batch VM");
  // Host first, then VM. Both are strings, so the compiler would not notice them swapped.
  preregisterBatchVMBody body{params.host_id, params.vm_id};
  return wrapped(do_round_trip_json(ctx, "POST", "/batch/" + params.job_id + "/preregister", &body,
                                    static_cast<Null*>(nullptr), {}),
                 "failed to preregister batch VM");
}

base::Result<void> clientImpl::stop_batch_job(const StopBatchJobParams& params, const Ctx& ctx) {
  if (auto r = check_ids({{"job id", &params.job_id}}); !r) return wrapped(r, "failed to stop batch job");
  stopBatchJobBody body{params.host_id};
  return wrapped(do_round_trip_json(ctx, "POST", "/batch/" + params.job_id + "/stop", &body,
                                    static_cast<Null*>(nullptr), {}),
                 "failed to stop batch job");
}

base::Result<void> clientImpl::remove_batch_vm(const std::string& vm_id, const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return wrapped(r, "failed to remove batch VM");
  // Uses the "/vm/external/" path, unlike shutdown_vm, which deletes under "/vm/machines/". The
  // two are not interchangeable.
  return wrapped(do_round_trip_json(ctx, "DELETE", "/vm/external/" + vm_id, static_cast<const Null*>(nullptr),
                                    static_cast<Null*>(nullptr), {}),
                 "failed to remove batch VM");
}

base::Result<VMRegistration> clientImpl::register_vm(const VMRegistrationRequest& request, const Ctx& ctx) {
  VMRegistration out;
  auto r = do_round_trip_json(ctx, "POST", "/vm/internal/register", &request, &out, {});
  return value_or_error(std::move(r), std::move(out));
}

// Returns errors without added context, in contrast to the batch-job methods, so callers see the
// text of the check or the request itself.
base::Result<void> clientImpl::shutdown_vm(const std::string& id, const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &id}}); !r) return r;
  return do_round_trip_json(ctx, "DELETE", "/vm/machines/" + id, static_cast<const Null*>(nullptr),
                            static_cast<Null*>(nullptr), {});
}

// A second name for shutdown_vm, with the same check, request and errors. A change to that method
// changes this one too.
base::Result<void> clientImpl::shutdown_virtual_machine(const std::string& vm_id, const Ctx& ctx) {
  return shutdown_vm(vm_id, ctx);
}

base::Result<void> clientImpl::power_off_virtual_machine(const std::string& vm_id, const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return r;
  // The query is all that separates this from shutdown_vm: for id "a" both send DELETE to
  // "/vm/machines/a", here followed by "?poweroff=true".
  return do_round_trip_json(ctx, "DELETE", "/vm/machines/" + vm_id + "?poweroff=true",
                            static_cast<const Null*>(nullptr), static_cast<Null*>(nullptr), {});
}

base::Result<void> clientImpl::get_prereg_params(const std::string& vm_id, base::json::Value* out,
                                                 const Ctx& ctx) {
  // If the id is refused, the method returns before it hands out to the request, so the caller's
  // value is unchanged.
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return r;
  return do_round_trip_json(ctx, "GET", "/vm/machines/" + vm_id + "/params", static_cast<const Null*>(nullptr), out,
                            {});
}

base::Result<ObjectUploadInfo> clientImpl::init_object_upload(const ObjectType& type,
                                                              const InitObjectUploadRequest& request,
                                                              const Ctx& ctx) {
  if (auto r = check_ids({{"object type", &type}}); !r) return std::unexpected(r.error());
  ObjectUploadInfo out;
  auto r = do_round_trip_json(ctx, "POST", "/vm/upload/" + type, &request, &out, {});
  return value_or_error(std::move(r), out);
}

base::Result<ObjectUploadInfo> clientImpl::get_object_upload_info(const ObjectType& type,
                                                                  const std::string& hash, const Ctx& ctx) {
  // The type comes first in the list, so when both are bad the error is about the type.
  if (auto r = check_ids({{"object type", &type}, {"object hash", &hash}}); !r) return std::unexpected(r.error());
  ObjectUploadInfo out;
  auto r = do_round_trip_json(ctx, "GET", "/vm/upload/" + type + "/" + hash, static_cast<const Null*>(nullptr), &out,
                              {});
  return value_or_error(std::move(r), out);
}

base::Result<BrickInfo> clientImpl::get_brick(const std::string& brick_id, const Ctx& ctx) {
  if (auto r = check_ids({{"brick id", &brick_id}}); !r) return std::unexpected(r.error());
  BrickInfo out;
  auto r = do_round_trip_json(ctx, "GET", "/vm/bricks/" + brick_id, static_cast<const Null*>(nullptr), &out, {});
  return value_or_error(std::move(r), std::move(out));
}

// No id check, since every string of the request goes into the JSON body and the path is fixed.
base::Result<VMInfo> clientImpl::create_virtual_machine(const CreateVMResquest& request, const Ctx& ctx) {
  VMInfo out;
  // Making a VM can take longer than any limit meant for ordinary requests.
  auto r = do_round_trip_json(ctx, "POST", "/vm/machines", &request, &out, {}, true);
  return value_or_error(std::move(r), std::move(out));
}

base::Result<VMInfo> clientImpl::get_vm_info(const std::string& vm_id, const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return std::unexpected(r.error());
  VMInfo out;
  auto r = do_round_trip_json(ctx, "GET", "/vm/machines/" + vm_id, static_cast<const Null*>(nullptr), &out, {});
  return value_or_error(std::move(r), std::move(out));
}

base::Result<VMInfo> clientImpl::verify_vm(const std::string& vm_id, const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return std::unexpected(r.error());
  VMInfo out;
  auto r =
      do_round_trip_json(ctx, "GET", "/vm/machines/" + vm_id + "/verify", static_cast<const Null*>(nullptr), &out, {});
  return value_or_error(std::move(r), std::move(out));
}

base::Result<void> clientImpl::upload_vm_log(const vmLogEntry& entry, const Ctx& ctx) {
  // Neither the path nor the entry names a VM: the entry writes just a time and its text.
  return do_round_trip_json(ctx, "POST", "/vm/machines/log", &entry, static_cast<Null*>(nullptr), {});
}

base::Result<void> clientImpl::get_vm_message(const std::string& vm_id, base::json::Value* out,
                                              const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return r;
  return do_round_trip_json(ctx, "GET", "/vm/internal/receive/" + vm_id, static_cast<const Null*>(nullptr), out, {});
}

base::Result<VMInfo> clientImpl::add_authorized_user(const std::string& vm_id,
                                                     const AddAuthorizedUsersRequest& request,
                                                     const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return std::unexpected(r.error());
  VMInfo out;
  auto r = do_round_trip_json(ctx, "POST", "/vm/machines/" + vm_id + "/authorize-users", &request, &out, {});
  return value_or_error(std::move(r), std::move(out));
}

base::Result<ProxyRegistration> clientImpl::vm_proxy_setup(const std::string& vm_id, const RequestOpts& opts) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return std::unexpected(r.error());
  ProxyRegistration out;
  // The method takes no context and passes a default one, so a caller cannot cancel this request
  // through a Ctx; opts is its only way to influence the call.
  auto r = do_round_trip_json(Ctx(), "POST", "/vm/machines/" + vm_id + "/proxy", static_cast<const Null*>(nullptr),
                              &out, opts);
  return value_or_error(std::move(r), std::move(out));
}

base::Result<AttachedDriveInfo> clientImpl::attach_drive(const std::string& vm_id,
                                                         const AttachDriveRequest& request, const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return std::unexpected(r.error());
  AttachedDriveInfo out;
  auto r = do_round_trip_json(ctx, "POST", "/vm/machines/" + vm_id + "/drives", &request, &out, {});
  return value_or_error(std::move(r), std::move(out));
}

base::Result<SystemInfo> clientImpl::system_info(const std::string& vm_id, const SystemInfoRequest& request,
                                                 const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return std::unexpected(r.error());
  SystemInfo out;
  auto r = do_round_trip_json(ctx, "POST", "/vm/machines/internal/system-info/" + vm_id, &request, &out, {});
  // The same pattern as in get_vm_info: the request has finished by now, so moving the filled
  // record is harmless.
  return value_or_error(std::move(r), std::move(out));
}

base::Result<void> clientImpl::sftp_allowed(const std::string& hostname, const std::string& port,
                                            const RequestOpts& opts, const Ctx& ctx) {
  // Both values go into the query, not the path, so they are escaped instead of checked.
  // Unescaped, a hostname such as "a&port=1" would end early and add a second port. No reply
  // content is kept: success or failure of the Result is the whole answer.
  return do_round_trip_json(ctx, "GET",
                            "/sftp/external/can?hostname=" + query_escape(hostname) + "&port=" + query_escape(port),
                            static_cast<const Null*>(nullptr), static_cast<Null*>(nullptr), opts);
}

// ---- raw object upload ----

base::Result<void> clientImpl::send_raw(const Ctx& ctx, std::string_view method, const std::string& path,
                                        std::string body) {
  // Building the request can fail by itself; in that case nothing is sent.
  auto req = new_request(ctx, method, path, {});
  if (!req) return std::unexpected(req.error());
  req->body = std::move(body);
  auto reply = exchange(*req);
  if (!reply) return std::unexpected(reply.error());
  // A successful exchange only means that a reply came. Its status still decides: 200 to 299 count
  // as success, so 204 passes, while 304 or 404 is turned into an error read from the reply.
  if (reply->status < 200 || reply->status > 299) return base::fail(extract_error(*reply).to_error());
  return {};
}

base::Result<void> clientImpl::upload_object_chunk(const UploadObjectChunkOpts& opts, const Ctx& ctx) {
  if (auto r = check_ids({{"object type", &opts.type}, {"object hash", &opts.hash}}); !r) return r;
  // The chunk travels as the raw body, not as JSON, with its place in the path: type "t", hash "h"
  // and index 3 give "/vm/upload/t/h/3". The index needs no check because a number prints as
  // digits only.
  return send_raw(ctx, "PUT", "/vm/upload/" + opts.type + "/" + opts.hash + "/" + std::to_string(opts.chunk_index),
                  base::to_string(opts.data));
}

base::Result<void> clientImpl::finish_object_upload(const ObjectIdentifier& object, const Ctx& ctx) {
  if (auto r = check_ids({{"object type", &object.type}, {"object hash", &object.hash}}); !r) return r;
  // The chunk path without an index, sent as POST with an empty body. Nothing here counts chunks,
  // so the caller is responsible for the order of starting, sending and finishing.
  return send_raw(ctx, "POST", "/vm/upload/" + object.type + "/" + object.hash, std::string());
}

// ---- WebSocket connections ----

base::Result<WebSocket> clientImpl::dial_ws_within(const Ctx& ctx, const std::string& path,
                                                   std::chrono::nanoseconds window, std::chrono::nanoseconds pause,
                                                   std::string_view timeout_text) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the window right when the system time is changed. With a window of zero
  // the loop below does not run at all.
  const Clock::time_point deadline = Clock::now() + window;
  std::optional<base::Error> last;
  // Cancellation does not cut a pause short; a cancelled context makes each later dial fail
  // at once, so the loop ends with its window.
  while (Clock::now() < deadline) {
    // The deadline is tested only before a dial, so one begun just inside the window may end after
    // it and still succeed.
    auto conn = dial_ws(ctx, path, RequestOpts{});
    if (conn) return conn;
    // Each failure replaces the one before; the final error reports the latest only.
    last = conn.error();
    // The pause also follows the last failed dial, so the call can outlast its window. With a
    // window of 25 seconds and a pause of 10, dials at 0, 10 and 20 lead to a return at about 30.
    std::this_thread::sleep_for(pause);
  }
  base::Error timeout{std::string(timeout_text)};
  // Empty only when no dial was made, so there is no cause to add to the timeout.
  if (!last) return base::fail(timeout);
  // The timeout is the error being wrapped and the last dial failure is added as text. Callers can
  // thus recognize a timeout, but get the dial's error only as words.
  return base::fail(base::Error::wrap(timeout, "connection error: " + last->text()));
}

base::Result<WebSocket> clientImpl::new_conn_to_host_updates(const std::string& host_id, const Ctx& ctx) {
  if (auto r = check_ids({{"host id", &host_id}}); !r) return std::unexpected(r.error());
  return dial_ws_within(ctx, "/updates/ws/host/" + host_id, kUpdatesWindow, kUpdatesPause,
                        "Host updates connection timeout");
}

// Has no id to check; otherwise it waits just like new_conn_to_host_updates.
base::Result<WebSocket> clientImpl::new_conn_to_vm_updates(const Ctx& ctx) {
  return dial_ws_within(ctx, "/updates/ws/vm", kUpdatesWindow, kUpdatesPause, "VM updates connection timeout");
}

base::Result<WebSocket> clientImpl::new_conn_to_vmc(const std::string& vm_id, std::int64_t max_wait_minutes,
                                                    const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return std::unexpected(r.error());
  // A negative wait becomes 0, which ends in a timeout without a dial. The upper bound is 52704000
  // minutes, about 3.2e18 nanoseconds, below the 64-bit limit of about 9.2e18; an unbounded value
  // could overflow when converted to nanoseconds.
  const std::int64_t minutes = std::clamp<std::int64_t>(max_wait_minutes, 0, kMaxWaitMinutes);
  return dial_ws_within(ctx, "/vm/ws/" + vm_id, std::chrono::minutes(minutes), kVMCPause, "VM connection timeout");
}

base::Result<WebSocket> clientImpl::new_vmc_internal(const std::string& vm_id, const Ctx& ctx) {
  if (auto r = check_ids({{"vm id", &vm_id}}); !r) return std::unexpected(r.error());
  RequestOpts opts;
  opts.no_ska = true;
  // Dials once, without a retry window. dial_ws_within always passes default options, so no_ska
  // could not be set through it.
  return dial_ws(ctx, "/vm/internal/ws/" + vm_id, opts);
}

}  // namespace apiclient
