// The VM, batch, object-upload, system-information, SFTP and proxy endpoints and the WebSocket
// connections against tests/tools/fake_platform.py: the exact method, path, query and body
// of each request, and the retry windows of the WebSocket connections.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "apiclient/client_impl.h"
#include "crypto/rsa.h"
#include "apiclient/test_support.h"

namespace apiclient {
namespace {

using apiclient_test::FakePlatform;
using apiclient_test::logged_cookie;
using apiclient_test::request_lines;

// Runs the client against one fake platform shared by the whole suite, while each test gets its
// own client holding the session "stored". The platform has to exist before client() is called,
// because client() reads its base URL. SetUp empties the request log first, so a test sees only
// the requests it caused.
class VMEndpointsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakePlatform();
    ASSERT_TRUE(fake_->ok());
  }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    // Checked again for each test, because a fatal assertion in SetUpTestSuite ends only that
    // function.
    ASSERT_TRUE(fake_->ok());
    fake_->reset_log();
    client_ = client();
    SessionInfo stored;
    stored.id = "stored";
    client_->set_session(stored);
  }
  // Whatever options a test passes, base_url is overwritten so that requests reach the fake
  // platform. A creation failure is recorded with EXPECT and gives a null pointer, since the
  // ASSERT macros cannot be used in a function that returns a value.
  static std::unique_ptr<Client> client(Options o = {}) {
    o.base_url = fake_->base_url();
    auto c = clientImpl::create(o);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // Per-call options that replace the client's stored session; the rows using them with "s1"
  // expect the cookie VN_AUTH=s1 instead of VN_AUTH=stored.
  static RequestOpts session(const std::string& id) {
    RequestOpts o;
    o.session = id;
    return o;
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite. It is static because googletest
  // builds a new fixture object for each test.
  static FakePlatform* fake_;
  std::unique_ptr<Client> client_;
};

FakePlatform* VMEndpointsTest::fake_ = nullptr;

// Table-driven: a row scripts one reply, makes one call and states the request that must appear in
// the log. Rows whose decoded reply matters copy it into a local variable, and those are compared
// after the loop.
TEST_F(VMEndpointsTest, EachEndpointSendsItsRequest) {
  // Rows are filled by position, so the order of the fields matters: method, path, query, body,
  // then the optional reply and cookie. A row that stops at the body keeps the two defaults, and
  // one that needs its own cookie must spell out the reply too.
  struct Case {
    std::string name;
    std::function<base::Result<void>(Client&)> call;
    std::string method, path, query, body;
    std::string reply = "{}";
    std::string cookie = "VN_AUTH=stored";
  };
  // Drops the value of any Result and keeps its error, so that calls with different result types
  // fit the one signature in Case. The return type is written out because the two return
  // statements would not deduce the same type.
  auto ignore = [](auto r) -> base::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The lambdas in the table capture these by reference, so they are declared before it and
  // outlive the loop that runs the calls.
  VMRegistration registration;
  ObjectUploadInfo upload_info;
  VMInfo vm;
  BrickInfo brick;
  SystemInfo system;
  ProxyRegistration proxy;
  AttachedDriveInfo drive;
  base::json::Value prereg, message;

  // Only some fields are filled. The expected body of the SystemInfo row lists the others as "" or
  // null, which pins that unset fields are sent and not left out.
  SystemInfoRequest sys;
  sys.date = 1700000000;
  sys.arch = "amd64";
  sys.os = "linux";
  sys.version = base::json::Value("1.2");
  sys.hostname = "vm-host";
  sys.cpus = base::json::Value(4);

  const std::vector<Case> cases = {
      {"SubmitBatchJob",
       [&](Client& c) {
         // The job id ends up only in the path, /batch/j1; the other three values form the body.
         SubmitBatchJobParams p{"j1", "run.sh", base::json::Object{{"nodes", 2}}, "u1"};
         return c.submit_batch_job(p);
       },
       "POST", "/batch/j1", "", R"({"script":"run.sh","slurmData":{"nodes":2},"user":"u1"})"},
      {"UpdateBatchJob", [&](Client& c) { return c.update_batch_job(UpdateBatchJobParams{"j1", {}}); }, "PUT",
       "/batch/j1", "", "null"},
      {"CompletedBatchJob", [&](Client& c) { return c.completed_batch_job(CompletedBatchJobParams{"j1", -3}); },
       "POST", "/batch/j1/complete", "", R"({"exitCode":-3})"},
      {"PreregisterBatchVM",
       [&](Client& c) { return c.preregister_batch_vm(PreregisterBatchVMParams{"j1", "h1", "v1"}); }, "POST",
       "/batch/j1/preregister", "", R"({"hostID":"h1","vmID":"v1"})"},
      {"StopBatchJob", [&](Client& c) { return c.stop_batch_job(StopBatchJobParams{"j1", "h1"}); }, "POST",
       "/batch/j1/stop", "", R"({"hostID":"h1"})"},
      {"RemoveBatchVM", [&](Client& c) { return c.remove_batch_vm("v1"); }, "DELETE", "/vm/external/v1", "", ""},
      {"RegisterVM",
       [&](Client& c) {
         // No public key is set, and the expected body carries it as "pubkey":null.
         VMRegistrationRequest r;
         r.id = "v1";
         r.ip = "10.0.0.2";
         r.protocol_ver = 2;
         auto got = c.register_vm(r);
         if (got) registration = *got;
         return ignore(got);
       },
       "POST", "/vm/internal/register", "", R"({"id":"v1","pubkey":null,"ip":"10.0.0.2","protocolVer":2})",
       R"({"ownerType":"User","ownerID":"o1","ownerPublicKey":null,"userExtraInfo":{"accountName":"al","fullName":"Al"}})"},
      {"ShutdownVM", [&](Client& c) { return c.shutdown_vm("v1"); }, "DELETE", "/vm/machines/v1", "", ""},
      {"ShutdownVirtualMachine", [&](Client& c) { return c.shutdown_virtual_machine("v1"); }, "DELETE",
       "/vm/machines/v1", "", ""},
      {"PowerOffVirtualMachine", [&](Client& c) { return c.power_off_virtual_machine("v1"); }, "DELETE",
       "/vm/machines/v1", "poweroff=true", ""},
      {"GetPreregParams", [&](Client& c) { return c.get_prereg_params("v1", &prereg); }, "GET",
       "/vm/machines/v1/params", "", "", R"({"p":[1,2]})"},
      {"InitObjectUpload",
       [&](Client& c) {
         InitObjectUploadRequest r{10, "ab12", "log", "r1", {}};
         auto got = c.init_object_upload("vmlog", r);
         if (got) upload_info = *got;
         return ignore(got);
       },
       "POST", "/vm/upload/vmlog", "",
       R"({"sizeBytes":10,"expectedSHA256Hex":"ab12","fileType":"log","realmID":"r1","additionalData":null})",
       R"({"chunkSizeInBytes":4096})"},
      {"GetObjectUploadInfo", [&](Client& c) { return ignore(c.get_object_upload_info("vmlog", "ab12")); }, "GET",
       "/vm/upload/vmlog/ab12", "", "", R"({"chunkSizeInBytes":4096})"},
      {"UploadObjectChunk",
       [&](Client& c) { return c.upload_object_chunk(UploadObjectChunkOpts{"vmlog", "ab12", 7, base::to_bytes("raw")}); },
       "PUT", "/vm/upload/vmlog/ab12/7", "", "raw"},
      {"FinishObjectUpload", [&](Client& c) { return c.finish_object_upload(ObjectIdentifier{"vmlog", "ab12"}); },
       "POST", "/vm/upload/vmlog/ab12", "", ""},
      {"GetBrick",
       [&](Client& c) {
         auto got = c.get_brick("b1");
         if (got) brick = *got;
         return ignore(got);
       },
       "GET", "/vm/bricks/b1", "", "", R"({"id":"b1","vcores":4,"created":1700000000123})"},
      {"CreateVirtualMachine",
       [&](Client& c) { return ignore(c.create_virtual_machine(CreateVMResquest{"b1", "n", "t", "p", {}})); },
       "POST", "/vm/machines", "", R"({"brick":"b1","name":"n","team":"t","project":"p","params":null})"},
      {"GetVMInfo",
       [&](Client& c) {
         auto got = c.get_vm_info("v1");
         if (got) vm = *got;
         return ignore(got);
       },
       "GET", "/vm/machines/v1", "", "", R"({"id":"v1","authedUsers":["a"],"drives":{"x":"y"}})"},
      {"VerifyVM", [&](Client& c) { return ignore(c.verify_vm("v1")); }, "GET", "/vm/machines/v1/verify", "", ""},
      {"UploadVMLog",
       [&](Client& c) { return c.upload_vm_log(vmLogEntry{Timestamp::from_unix(1714550400, 500000000), "line"}); },
       "POST", "/vm/machines/log", "", R"({"ts":"2024-05-01T08:00:00.5Z","data":"line"})"},
      {"GetVMMessage", [&](Client& c) { return c.get_vm_message("v1", &message); }, "GET",
       "/vm/internal/receive/v1", "", "", R"("\"hello\"")"},
      {"GetVMMessage without a record", [&](Client& c) { return c.get_vm_message("v2", nullptr); }, "GET",
       "/vm/internal/receive/v2", "", "", R"("not json for a record")"},
      {"AddAuthorizedUser",
       [&](Client& c) { return ignore(c.add_authorized_user("v1", AddAuthorizedUsersRequest{std::nullopt, true})); },
       "POST", "/vm/machines/v1/authorize-users", "", R"({"users":null,"asManager":true})"},
      {"VMProxySetup",
       [&](Client& c) {
         auto got = c.vm_proxy_setup("v1", session("s1"));
         if (got) proxy = *got;
         return ignore(got);
       },
       "POST", "/vm/machines/v1/proxy", "", "", R"({"address":{"host":"10.1.2.3","port":4443},"expires":60})",
       "VN_AUTH=s1"},
      {"AttachDrive",
       [&](Client& c) {
         auto got = c.attach_drive("v1", AttachDriveRequest{"d1", true});
         if (got) drive = *got;
         return ignore(got);
       },
       "POST", "/vm/machines/v1/drives", "", R"({"drive":"d1","readonly":true})",
       R"({"drive":"d1","device":"/dev/vdb","readonly":true})"},
      {"SystemInfo",
       [&](Client& c) {
         auto got = c.system_info("v1", sys);
         if (got) system = *got;
         return ignore(got);
       },
       "POST", "/vm/machines/internal/system-info/v1", "",
       R"({"Date":1700000000,"Arch":"amd64","OS":"linux","Version":"1.2","Subvariant":"","Config":"",)"
       R"("Hostname":"vm-host","Domain":"","CPUs":4,"Memory":null,"Network":null,"DriveStats":null})",
       R"({"hostname":"vm-host","domain":"lan"})"},
      {"SFTPAllowed", [&](Client& c) { return c.sftp_allowed("files&x=y.example", "22", session("s1")); }, "GET",
       "/sftp/external/can", "hostname=files%26x%3Dy.example&port=22", "", "{}", "VN_AUTH=s1"},
  };
  for (const Case& c : cases) {
    // The assertions below are shared by all rows, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    // Clearing the log for each row lets the size check below prove that the call made exactly one
    // request, with no login or retry beside it.
    fake_->reset_log();
    // The reply is registered under method and path without the query: the power-off row uses
    // /vm/machines/v1 although its request adds poweroff=true. Several rows share a path, so each
    // sets its reply just before its call.
    fake_->set_reply(c.method, c.path, 200, c.reply);
    auto r = c.call(*client_);
    ASSERT_TRUE(r) << r.error().text();
    auto log = fake_->requests();
    // Must be fatal, as log[0] is read next. A fatal failure here also ends the whole test,
    // leaving later rows unrun, while the EXPECT checks let the loop go on.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].find("method")->as_string(), c.method);
    EXPECT_EQ(log[0].find("path")->as_string(), c.path);
    // Compared in encoded form. The host "files&x=y.example" must arrive as files%26x%3Dy.example,
    // otherwise its "&" would start a second parameter.
    EXPECT_EQ(log[0].find("query")->as_string(), c.query);
    // A plain text comparison, so key order and spacing in the expected JSON count as well.
    EXPECT_EQ(log[0].find("body")->as_string(), c.body);
    EXPECT_EQ(logged_cookie(log[0]), c.cookie);
    const base::json::Value* type = log[0].find("contentType");
    // A content type is expected only for JSON bodies. The chunk upload sends raw bytes and, like
    // requests with no body, must log null.
    if (c.name.starts_with("UploadObjectChunk") || c.body.empty()) {
      EXPECT_TRUE(type->is_null()) << type->to_string();
    } else {
      EXPECT_EQ(type->as_string(), "application/json; charset=utf-8");
    }
  }
  EXPECT_EQ(registration.user_extra_info.full_name, "Al");
  EXPECT_EQ(upload_info.chunk_size_bytes, 4096u);
  EXPECT_EQ(brick.vcores, 4);
  EXPECT_EQ(vm.authed_users, std::vector<std::string>{"a"});
  EXPECT_EQ(system.domain, "lan");
  EXPECT_EQ(proxy.address.host, "10.1.2.3");
  EXPECT_EQ(proxy.address.port, 4443);
  EXPECT_EQ(drive.device, "/dev/vdb");
  EXPECT_EQ(prereg.to_string(), R"({"p":[1,2]})");
  // The reply is a JSON string that itself holds JSON: the first decoding gives "hello" with its
  // quotes, the second gives hello. The row that passes nullptr succeeds with text that is not
  // JSON.
  EXPECT_EQ(message.as_string(), "hello");
}

TEST_F(VMEndpointsTest, ErrorsKeepThePlatformReply) {
  fake_->set_reply("POST", "/batch/j1/stop", 500, R"({"error":"stuck","message":"m"})");
  auto r = client_->stop_batch_job(StopBatchJobParams{"j1", "h1"});
  ASSERT_FALSE(r);
  // The text is built from the operation, the URL with the status, and the platform's "message"
  // field; the "error" field is read separately below as the error code.
  EXPECT_EQ(r.error().text(), "failed to stop batch job: Request failed with url: " + fake_->base_url() +
                                  "/batch/j1/stop and with status: 500: m");
  auto er = ErrorResponse::find(r.error());
  ASSERT_TRUE(er);
  EXPECT_EQ(er->error_code(), "stuck");

  // The raw object requests give the platform's error itself.
  auto chunk = client_->upload_object_chunk(UploadObjectChunkOpts{"vmlog", "ab12", 1, base::to_bytes("x")});
  // No reply is scripted for chunk 1; the table test sets one only for chunk 7. The fake platform
  // therefore answers 404.
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().http_status(), 404);
  EXPECT_EQ(chunk.error().code(), "not-found");

  // Ids that would change the path are refused before anything is sent.
  fake_->reset_log();
  EXPECT_TRUE(base::has_code(client_->remove_batch_vm("../x").error(), "invalid-path-segment"));
  EXPECT_TRUE(base::has_code(client_->get_vm_info("v1?x").error(), "invalid-path-segment"));
  EXPECT_TRUE(base::has_code(client_->finish_object_upload(ObjectIdentifier{"t", "a/b"}).error(),
                             "invalid-path-segment"));
  EXPECT_TRUE(fake_->requests().empty());
}

// Both replies take 1.5 seconds against a limit of 500 ms, so the create call can succeed only if
// the limit does not apply to it.
TEST_F(VMEndpointsTest, CreateVirtualMachineAloneRunsWithoutTheTimeLimit) {
  Options o;
  o.timeout = std::chrono::milliseconds(500);
  auto c = client(o);
  fake_->set_reply("POST", "/vm/machines", 200, R"({"id":"v9"})", 1.5);
  fake_->set_reply("GET", "/vm/machines/v9", 200, R"({"id":"v9"})", 1.5);
  base::Result<VMInfo> other;
  // The lookup runs on the same client at the same time as the create call, which shows that
  // lifting the limit for one request leaves it in force for the other.
  std::jthread t([&] { other = c->get_vm_info("v9"); });
  auto made = c->create_virtual_machine(CreateVMResquest{"b1", "n", "", "", {}});
  // The thread writes to other, so it must be joined before that is read; the jthread destructor
  // would join too late.
  t.join();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->id, "v9");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::has_code(other.error(), "timeout")) << other.error().text();
}

TEST_F(VMEndpointsTest, WebSocketConnections) {
  // A wait of 0 minutes makes no attempt.
  auto none = client_->new_conn_to_vmc("v1", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "VM connection timeout");
  // SetUp cleared the log, so an empty one means that not even a first dial was made.
  EXPECT_TRUE(fake_->requests().empty());

  auto updates = client_->new_conn_to_vm_updates();
  ASSERT_TRUE(updates) << updates.error().text();
  ASSERT_TRUE((*updates)->send_text("ping"));
  auto echo = (*updates)->read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "ping");
  (*updates)->close_network();

  // One attempt and no keep-alive login, although the credentials could not log in.
  Options o;
  auto key = crypto::gen_key_rsa();
  ASSERT_TRUE(key);
  // This client is given credentials but no session, unlike client_, which is why the cookie
  // checked below is empty.
  o.ska_credentials = std::make_shared<SessionKeepAliveCredentials>(SessionKeepAliveCredentials{"unknown-vm", *key});
  auto ska = client(o);
  fake_->reset_log();
  auto internal = ska->new_vmc_internal("v1");
  ASSERT_TRUE(internal) << internal.error().text();
  (*internal)->close_network();
  auto log = fake_->requests();
  // Comparing the whole list rules out both a login request and a second dial.
  EXPECT_EQ(request_lines(log), std::vector<std::string>{"GET /vm/internal/ws/v1"});
  EXPECT_EQ(logged_cookie(log[0]), "");
}

// Runs in real time, so it lasts about as long as the retry window.
TEST_F(VMEndpointsTest, HostUpdatesGiveUpAfterTheirWindow) {
  fake_->set_reply("GET", "/updates/ws/host/h1", 403, R"("refused")");
  auto r = client_->new_conn_to_host_updates("h1");
  ASSERT_FALSE(r);
  const std::string url = "ws://127.0.0.1:" + std::to_string(fake_->port()) + "/updates/ws/host/h1";
  // Only the start and end of the text are fixed; what lies between them describes the failed dial
  // and is left unchecked.
  EXPECT_TRUE(r.error().text().starts_with("connection error: websocket connection to " + url + " failed: "))
      << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(": Host updates connection timeout")) << r.error().text();
  // The timeout must also be reachable as the cause, not just as part of the text. The null check
  // is fatal because the pointer is dereferenced next.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "Host updates connection timeout");
  // Dials that fail at once are made at 0, 5 and 10 seconds of the 15-second window.
  auto log = fake_->requests();
  EXPECT_EQ(request_lines(log), std::vector<std::string>(3, "GET /updates/ws/host/h1"));
  // The stored session goes out with the WebSocket handshake just as it does with ordinary
  // requests.
  EXPECT_EQ(logged_cookie(log[0]), "VN_AUTH=stored");
}

}  // namespace
}  // namespace apiclient
