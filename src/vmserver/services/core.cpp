/*
 * Answers questions about the running service, such as its version, host, session and permissions,
 * and carries out stop and database repair. The methods share one State object with a background
 * thread that looks up the domain name, so system_info can be asked for before the name is known.
 * The destructor waits for that thread. Service lists and start-up errors are read without a lock
 * and must be added before requests arrive.
 */
#include "vmserver/services/core.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/time.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/user_records.h"

namespace vmserver::services {

using vmcontrol::Request;

// Held jointly by the handler and its method closures. The lookup thread has only a plain pointer
// to it.
struct CoreHandler::State {
  CoreOptions options;
  // Unset until add_services() runs, which keeps "not told yet" apart from an empty list.
  std::optional<std::vector<std::string>> services;
  std::optional<std::map<std::string, std::vector<std::string>>> service_methods;
  std::optional<std::map<std::string, std::string>> service_init_errors;

  std::mutex mu;  // guards system_info: the lookup thread writes the domain name
  SystemInfoResponse system_info;
  std::mutex lookup_mu;  // guards lookup
  std::thread lookup;
};

namespace {

// "hostname -d": both outputs together, unchanged (a final line feed included); empty when the
// program cannot run, fails or outlives its limit.
std::string domain_name(const CoreOptions& options) {
  base::RunOptions run;
  run.capture_stdout = true;
  run.stderr_to_stdout = true;
  run.time_limit = options.hostname_limit;
  auto r = base::run({options.hostname_program, "-d"}, run);
  // The order matters: the exit status is looked at only once the run itself is known to have
  // worked and to have a status.
  if (!r || !r->exit || !r->exit->success()) return {};
  return r->stdout_text;
}

std::vector<PermissionInfo> permission_rows() {
  std::vector<PermissionInfo> rows;
  for (vmcontrol::Permission bit : vmcontrol::to_slice(vmcontrol::PermAll)) {
    std::string name = vmcontrol::to_string(bit);
    // For example, "PermKillController" would be listed as "KillController".
    if (name.starts_with("Perm")) name.erase(0, 4);
    const std::uint64_t v = vmcontrol::value(bit);
    // The first field is the bit's position: a value of 8 gives 3. A value of zero has no bit set
    // and gets 64, one past the last position.
    rows.push_back({v == 0 ? 64 : std::countr_zero(v), v, std::move(name)});
  }
  return rows;
}

// stop: the permission and the payload, then the line; a forced stop ends the process without
// a reply.
Method stop_method(std::shared_ptr<CoreHandler::State> state) {
  // Written out by hand because a forced stop must end without a reply, and the log line may
  // appear only after the permission and the payload have been accepted.
  auto serve = [state](const Request& req) {
    if (!vmcontrol::request::check_permissions(req, vmcontrol::PermKillController)) return;
    StopRequest params;
    if (auto decoded = vmcontrol::request::extract_payload(req, params); !decoded) {
      vmcontrol::request::error(req, decoded.error());
      return;
    }
    (void)detail::check_role_and_log(req, RoleNeeded::none, "Stopping controller");
    if (params.force) {
      state->options.exit(0);
      // An exit function supplied through the options may return; this keeps such a call from
      // running the stopper and replying as well.
      return;
    }
    // Runs before the reply, so a stopper that blocks delays the answer.
    if (state->options.stopper) state->options.stopper();
    vmcontrol::request::reply(req, vmcontrol::wire::Any{});
  };
  return Method{"stop", std::move(serve), Documentation{example(StopRequest{}), std::nullopt}};
}

std::vector<Method> core_methods(const std::shared_ptr<CoreHandler::State>& state) {
  std::vector<Method> methods;
  methods.push_back(without_checks(
      "service_info",
      [state](const Request&) {
        const auto& o = state->options;
        // The values are matched to the fields by position, so their order must follow the struct.
        // The first two are fixed texts, not read from the host.
        return ServiceInfoResponse{"amd64",          "darwin",          o.version,
                                   o.subvariant,     o.config,          state->services,
                                   state->service_methods, state->service_init_errors};
      },
      example(ServiceInfoResponse{})));
  methods.push_back(without_checks(
      "system_info",
      [state](const Request&) {
        // The copy is made under the lock, since the lookup thread may be writing the domain.
        // Until it has, the domain is still unset.
        std::lock_guard lock(state->mu);
        return state->system_info;
      },
      example(SystemInfoResponse{})));
  methods.push_back(without_checks(
      "session_info", [](const Request& req) { return vmcontrol::request::session(req); },
      example(vmcontrol::Session{})));
  methods.push_back(without_checks(
      "permissions", [](const Request&) { return permission_rows(); }, example(std::vector<PermissionInfo>{})));
  methods.push_back(stop_method(state));
  methods.push_back(without_params(
      "system_status", vmcontrol::PermNone, RoleNeeded::none, "",
      [state](const Request&) -> base::Result<SystemStatusResponse> {
        SystemStatusResponse status;
        status.date = base::Time::now().unix_seconds();
        // A failing look-up reports the drive as not attached; the status request itself still
        // succeeds.
        if (state->options.primary_drive) status.home_drive_attached = state->options.primary_drive().has_value();
        return status;
      },
      example(SystemStatusResponse{})));
  methods.push_back(without_params(
      "repair_db", vmcontrol::PermNone, RoleNeeded::manager, "Repairing database",
      [state](const Request&) -> base::Result<void> {
        if (!state->options.repair_db) return base::fail("no database to repair");
        auto runner = vmcontrol::new_command_runner();
        if (auto repaired = state->options.repair_db(*runner); !repaired) return base::fail(repaired.error());
        // Reached only after a successful repair; a failed one returns its error and leaves the
        // program running.
        if (state->options.stopper) state->options.stopper();
        return {};
      }));
  return methods;
}

}  // namespace

// The options are stored before the thread starts, because the thread reads the program name and
// time limit from them. Neither a missing host name nor a failed thread start prevents the handler
// from being created.
std::shared_ptr<CoreHandler> CoreHandler::create(CoreOptions options) {
  auto state = std::make_shared<State>();
  if (!options.exit) options.exit = [](int status) { base::exit_flushing(status); };
  state->options = std::move(options);
  char host[256] = {};
  // One byte is held back so that the zero-filled buffer stays terminated even if the name is cut
  // off.
  if (::gethostname(host, sizeof host - 1) != 0) {
    vmcontrol::get_logger().error("failed to determine system hostname: %s", std::strerror(errno));
  } else {
    state->system_info.hostname = host;
  }
  auto handler = std::shared_ptr<CoreHandler>(new CoreHandler(state, core_methods(state)));
  std::lock_guard guard(state->lookup_mu);
  // The plain pointer stays valid because the handler's destructor joins the thread while it still
  // holds the state.
  auto lookup = base::start_thread("the domain name lookup", [s = state.get()] {
    // Runs before the lock is taken, so system_info requests are not held up while the program
    // runs.
    std::string domain = domain_name(s->options);
    std::lock_guard lock(s->mu);
    s->system_info.domain = std::move(domain);
  });
  if (lookup) {
    state->lookup = std::move(*lookup);
  } else {
    vmcontrol::get_logger().error("failed to start the domain name lookup: %s", lookup.error().text().c_str());
  }
  return handler;
}

CoreHandler::CoreHandler(std::shared_ptr<State> state, std::vector<Method> methods)
    : Service(std::move(methods)), state_(std::move(state)) {}

// Destroying a std::thread that is still joinable ends the process, so the lookup is joined first.
// This can take as long as the lookup's time limit.
CoreHandler::~CoreHandler() { wait_for_domain_lookup(); }

// May be called repeatedly: after the first join the thread is no longer joinable, and the lock
// keeps two callers from joining at once.
void CoreHandler::wait_for_domain_lookup() {
  std::lock_guard lock(state_->lookup_mu);
  if (state_->lookup.joinable()) state_->lookup.join();
}

void CoreHandler::add_services(const vmcontrol::HandlerMap& services) {
  // Created only if unset, so a later call adds to the earlier entries instead of dropping them.
  if (!state_->service_methods) state_->service_methods.emplace();
  if (!state_->services) state_->services.emplace();
  for (const auto& [name, handler] : services) {
    // A null handler is still listed by name, with an empty method list.
    state_->services->push_back(name);
    (*state_->service_methods)[name] = handler ? handler->methods() : std::vector<std::string>{};
  }
}

// Keeps only the text of each error; a later error for the same name replaces the earlier one.
void CoreHandler::add_init_errors(const std::map<std::string, base::Error>& errors) {
  if (!state_->service_init_errors) state_->service_init_errors.emplace();
  for (const auto& [name, err] : errors) (*state_->service_init_errors)[name] = err.text();
}

}  // namespace vmserver::services
