// The tunnel routes of the application server over a manager that answers as told, for what a
// real tunnel cannot be made to do on demand (a port that fails to forward), and the "direct"
// route's refusals, which happen before anything is sent. The routes over real tunnels are in
// the end-to-end suite.
#include "launcher/appserver/application_tunnel.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/log.h"
#include "launch_test_support.h"
#include "net/http/memory_writer.h"

namespace {

// Stands in for one open tunnel. Whether a port can be forwarded depends on its parity alone, so
// one request can mix ports that work and ports that fail, with a known outcome for each.
class FakeForwarder final : public tunnels::Forwarder {
 public:
  base::Result<std::uint16_t> forward(std::uint16_t remote_port) override {
    // The port number is part of the text, so a test can tell which failure ended up in which
    // entry of the reply.
    if (remote_port % 2 == 0) return base::fail("cannot listen for " + std::to_string(remote_port));
    // The local port is derived from the remote one, 1 to 40001 and 3 to 40003, so a reply that
    // paired them wrongly would show. The sum fits 16 bits for remote ports up to 25535.
    return static_cast<std::uint16_t>(40000 + remote_port);
  }
  base::Result<void> stop_forwarding(std::uint16_t) override { return {}; }
  // The port list stays empty whatever was forwarded, so the ports expected in a connect reply can
  // only come from the results of forward().
  tunnels::Info info() const override { return {"vm1", true, std::vector<tunnels::ForwardedPort>{}}; }
  base::Result<void> close() override { return {}; }
  base::Context done() const override { return base::Context::background(); }
};

// Hands out a new FakeForwarder for each connect and keeps none of them. What it does keep is the
// list of hosts asked for, which shows whether and how often a handler went as far as connecting.
class FakeManager final : public tunnels::Manager {
 public:
  std::string certificate_pem() const override { return "PEM"; }
  tunnels::Info get_info(std::string_view vm_id) const override { return {std::string(vm_id), false, std::nullopt}; }
  std::vector<tunnels::Info> get_all_infos() const override { return {}; }
  base::Result<std::shared_ptr<tunnels::Forwarder>> connect(std::string_view, std::string_view host,
                                                           std::string_view) override {
    hosts.emplace_back(host);
    return std::make_shared<FakeForwarder>();
  }
  base::Result<tunnels::Info> close(std::string_view vm_id, const std::vector<std::uint16_t>&) override {
    return get_info(vm_id);
  }
  base::Result<void> close_all() override {
    // Lets a test choose how closing ends. With no error set, closing succeeds.
    if (close_error) return base::fail(*close_error);
    return {};
  }

  std::vector<std::string> hosts;
  std::optional<base::Error> close_error;
};

// A server of the tunnel routes over `manager` alone.
launcher::appServerSetup with_manager(std::shared_ptr<tunnels::Manager> manager) {
  launcher::appServerSetup setup;
  // The manager is shared, so a test that keeps its own pointer can look at `hosts` after the
  // handler has run.
  setup.tun_manager = std::move(manager);
  return setup;
}

struct Call {
  http::Reply reply;
  std::string log;
};

// Calls the handler directly, not through the server's routing, with the log sent to a file of its
// own, so the returned log holds nothing from an earlier call.
Call call(void (*handler)(const launcher::appServer&, http::Request&, http::ResponseWriter&),
          const launcher::appServer& s, std::string body) {
  launch_test::TempDir dir;
  std::string path = dir.str() + "/launcher.log";
  EXPECT_TRUE(base::set_log_file(path).has_value());
  http::Request r;
  r.method = "POST";
  r.body = std::move(body);
  http::MemoryWriter w;
  handler(s, r, w);
  // The log target belongs to the whole process, so it is put back before anything else can write
  // to the file.
  base::reset_log_to_stderr();
  return Call{w.reply(), launch_test::read_file(path)};
}

TEST(TunnelRoutes, AFailingPortIsListedInForwardErrorsAndTheOthersGoOn) {
  auto manager = std::make_shared<FakeManager>();
  launcher::appServer s(with_manager(manager));
  auto c = call(launcher::handle_tunnel_connect, s,
                R"({"id":"vm1","host":"10.1.2.3:7000","certificatePEM":"x","ports":[1,2,3,4]})");
  // Two of the four ports fail and the status is still 200: a client has to look at forwardErrors
  // to learn of it.
  EXPECT_EQ(c.reply.status, 200);
  EXPECT_EQ(c.reply.body,
            R"({"id":"vm1","ports":[{"local":40001,"remote":1},{"local":40003,"remote":3}],)"
            R"("forwardErrors":[{"Remote":2,"Error":"cannot listen for 2"},{"Remote":4,"Error":"cannot listen for 4"}]})");
  // Four ports, but one connection: they all go over the same forwarder.
  EXPECT_EQ(manager->hosts, std::vector<std::string>{"10.1.2.3:7000"});
}

TEST(TunnelRoutes, DirectRefusesBeforeSendingAnything) {
  auto manager = std::make_shared<FakeManager>();
  launcher::appServer s(with_manager(manager));
  struct Case {
    const char* url;
    const char* error;
  };
  // The last address only begins like the loopback one. It is a name in another domain, so
  // comparing the start of the host would not be enough to let plain http through.
  for (const Case& c : {
           Case{"", "Could not connect to varnic backend: varnic: no host specified for client"},
           Case{"http://platform.example", "Could not connect to varnic backend: platform address must use https"},
           Case{"http://127.0.0.1.example:80", "Could not connect to varnic backend: platform address must use https"},
       }) {
    SCOPED_TRACE(c.url);
    auto got = call(launcher::handle_tunnel_direct, s,
                    std::string(R"({"id":"vm1","secret":"session-s3cr3t","ports":[1],"url":")") + c.url + "\"}");
    EXPECT_EQ(got.reply.status, 500);
    EXPECT_EQ(got.reply.body, std::string(R"({"code":"","error":")") + c.error + "\"}");
  }
  // The manager is shared by the three cases, so this one check covers them all.
  EXPECT_TRUE(manager->hosts.empty());

  // A bad body is answered with itself, as every route does, but the log keeps the session id out.
  auto bad = call(launcher::handle_tunnel_direct, s, R"({"secret":"session-s3cr3t",)");
  // The body stops after the comma, so parsing fails once the secret is already part of the text.
  EXPECT_EQ(bad.reply.status, 400);
  // The body is echoed inside a JSON string, which is why its quotes are searched for with a
  // backslash before them.
  EXPECT_NE(bad.reply.body.find("bad request body: {\\\"secret\\\""), std::string::npos) << bad.reply.body;
  // This shows that the failure was logged at all. Without it, an empty log would pass the next
  // check.
  EXPECT_NE(bad.log.find("error parsing request body: "), std::string::npos) << bad.log;
  EXPECT_EQ(bad.log.find("s3cr3t"), std::string::npos) << bad.log;
}


TEST(TunnelRoutes, StopLogsOnlyATunnelThatCouldNotBeClosed) {
  struct Case {
    std::optional<base::Error> close_error;
    std::string logged;
  };
  // The third row wraps the closed error in another, so the decision has to look at the cause and
  // not at the outermost text.
  const Case cases[] = {
      {std::nullopt, ""},
      // A tunnel that had ended by itself reports its closed connection: nothing went wrong.
      {base::closed_error(), ""},
      {base::Error::wrap(base::closed_error(), "tunnel vm1"), ""},
      {base::Error("boom"), "error while closing tunnels: boom"},
  };
  for (const Case& c : cases) {
    auto manager = std::make_shared<FakeManager>();
    manager->close_error = c.close_error;
    launcher::appServer s(with_manager(manager));
    launch_test::TempDir dir;
    const std::string path = dir.str() + "/launcher.log";
    ASSERT_TRUE(base::set_log_file(path).has_value());
    // Stopping succeeds in every case, even when the tunnels could not be closed, so the log is
    // the only place where "boom" shows.
    EXPECT_TRUE(s.stop());
    base::reset_log_to_stderr();
    const std::string log = launch_test::read_file(path);
    // Where nothing is expected the whole log must be empty. Otherwise a part of it is enough,
    // since a log line may carry more than the message.
    if (c.logged.empty()) {
      EXPECT_EQ(log, "") << (c.close_error ? c.close_error->text() : "none");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

}  // namespace
