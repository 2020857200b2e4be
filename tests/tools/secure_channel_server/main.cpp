// secure_channel_server: the server side of the secure channel on 127.0.0.1, for tests and
// the benchmark. Upgrades any path, runs the handshake on each socket and serves it with the
// example services. Its first output line is "<port> <standard base64 of the key's SPKI DER>";
// logs go to standard error. Ends on SIGTERM or when its standard input ends.
//
//   secure_channel_server --key server.pem --owner ID=owner.pub.pem [--user ID=pub.pem[:perms]]...
//                         [--port N] [--allow TYPE]... [--deny TYPE]... [--host H] [--iterations N]
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "crypto/keys.h"
#include "example_services.h"
#include "net/http/server.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/users/secure_conn_store.h"

namespace {

class MemoryStore final : public vmcontrol::SecureConnStore {
 public:
  explicit MemoryStore(std::vector<vmcontrol::UserInfo> users) : users_(std::move(users)) {}
  base::Result<std::vector<vmcontrol::UserInfo>> get_users() override { return users_; }

 private:
  const std::vector<vmcontrol::UserInfo> users_;
};

class StderrWriter final : public vmcontrol::TextWriter {
 public:
  void write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
};

int usage(const std::string& why) {
  std::fprintf(stderr, "secure_channel_server: %s\n", why.c_str());
  return 2;
}

bool read_text(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

// "ID=file.pem[:perms]" into a user whose key is the file's public key.
bool parse_user(const std::string& arg, bool with_perms, vmcontrol::UserInfo& u, std::string& why) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) {
    why = "expected ID=pub.pem in " + arg;
    return false;
  }
  u.id = arg.substr(0, eq);
  u.account_name = u.id;
  std::string path = arg.substr(eq + 1);
  if (with_perms) {
    if (auto colon = path.rfind(':'); colon != std::string::npos) {
      u.permissions = vmcontrol::Permission{std::strtoull(path.c_str() + colon + 1, nullptr, 0)};
      path.resize(colon);
    }
  }
  std::string pem;
  if (!read_text(path, pem)) {
    why = "cannot read " + path;
    return false;
  }
  auto key = crypto::public_key_from_pem(pem);
  if (!key) {
    why = path + ": " + key.error().text();
    return false;
  }
  auto der = crypto::pub_key_to_der(*key);
  if (!der) {
    why = path + ": " + der.error().text();
    return false;
  }
  u.public_key_der = *der;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Each frame passes through several buffers of its own size. By default the allocator hands
  // freed memory at the top of the heap back to the system and buffers over 128 KiB go to
  // their own mappings, so every frame's buffers are mapped, faulted in and unmapped again;
  // on a virtual machine each unmapping is a TLB flush on every processor, which costs more
  // than the frame's encryption. Freed memory is kept for reuse instead.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  vmcontrol::ServerOpts opts;
  opts.host = "localhost";
  opts.pbkdf2_iterations = 100000;
  std::uint16_t port = 0;
  std::vector<vmcontrol::UserInfo> users;
  auto owner = std::make_shared<vmcontrol::UserInfo>();
  bool have_owner = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + arg);
    const std::string value = argv[++i];
    std::string why;
    if (arg == "--port") {
      port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--key") {
      std::string pem;
      if (!read_text(value, pem)) return usage("cannot read " + value);
      auto key = crypto::private_key_from_pem(pem);
      if (!key) return usage(value + ": " + key.error().text());
      opts.signing_key = *key;
    } else if (arg == "--owner") {
      if (!parse_user(value, false, *owner, why)) return usage(why);
      owner->permissions = vmcontrol::Permission{0x11E};
      owner->role = vmcontrol::RoleManager;
      have_owner = true;
    } else if (arg == "--user") {
      vmcontrol::UserInfo u;
      if (!parse_user(value, true, u, why)) return usage(why);
      users.push_back(std::move(u));
    } else if (arg == "--allow") {
      opts.request_whitelist[value] = true;
    } else if (arg == "--deny") {
      opts.request_blacklist[value] = true;
    } else if (arg == "--host") {
      opts.host = value;
    } else if (arg == "--iterations") {
      opts.pbkdf2_iterations = std::atoi(value.c_str());
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (!opts.signing_key) return usage("--key is required");
  if (!have_owner) return usage("--owner is required");
  opts.owner = owner;
  opts.store = std::make_shared<MemoryStore>(std::move(users));
  opts.handlers = secure_channel_test::example_handlers();

  vmcontrol::get_logger().add_output(std::make_shared<StderrWriter>(), vmcontrol::LogLevel::Info);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto spki = crypto::pub_key_to_der(opts.signing_key.public_key());
  if (!spki) return usage(spki.error().text());
  auto listener = http::Listener::listen("127.0.0.1", port);
  if (!listener) return usage(listener.error().text());
  std::printf("%u %s\n", static_cast<unsigned>(listener->port()), base::base64_encode(*spki).c_str());
  std::fflush(stdout);

  std::atomic<std::uint64_t> next_id{0};
  http::Handler handler = [&opts, &next_id](http::Request& req, http::ResponseWriter& w) {
    auto ws = w.hijack_websocket(req);
    if (!ws) {
      http::write_error(w, ws.error().text(), 400);
      return;
    }
    auto conn = vmcontrol::websocket_conn_over(std::move(*ws));
    const std::uint64_t id = ++next_id;
    auto secure = vmcontrol::new_secure_conn_server(conn, id, opts);
    if (!secure) {
      vmcontrol::get_logger().error("conn %llu: %s", static_cast<unsigned long long>(id),
                                    secure.error().text().c_str());
      conn->close();
      return;
    }
    (void)(*secure)->serve();
    conn->close();
  };
  std::thread([&] { (void)http::Server::serve(*listener, handler); }).detach();
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  vmcontrol::get_logger().close();
  std::fflush(stderr);
  std::_Exit(0);
}
