/*
 * Checks how an error becomes a JSON reply: the status, the content type, the exact body and the
 * result handed back to the caller. A table covers plain, coded, status and wrapped errors, and
 * two further tests cover an extra value that is not JSON and a writer that fails.
 */
#include "launcher/reply/reply.h"

#include <gtest/gtest.h>

#include "net/http/memory_writer.h"

namespace launcher {
namespace {

TEST(ErrorHttpJson, Replies) {
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string body;
  };
  base::Error status = make_status_error(404, "not-found", "no such thing", R"({ "id": 7 })");
  // Only a status error passed directly keeps its status and code. Wrapping the 404 twice gives
  // 500 and "unknown", with the messages joined from the outside in. The extra value is written
  // again in compact form under "_", so { "id": 7 } becomes {"id":7}.
  const std::vector<Case> cases = {
      {"plain", base::Error("boom"), 500, "{\"errorCode\":\"unknown\",\"message\":\"boom\"}\n"},
      {"coded but not a status error", base::Error::coded("db-unavailable", "cache closed"), 500,
       "{\"errorCode\":\"unknown\",\"message\":\"cache closed\"}\n"},
      {"status", status, 404, "{\"errorCode\":\"not-found\",\"message\":\"no such thing\",\"_\":{\"id\":7}}\n"},
      {"status without extra", make_status_error(409, "conflict", "taken"), 409,
       "{\"errorCode\":\"conflict\",\"message\":\"taken\"}\n"},
      {"wrapped status", base::Error::wrap(base::Error::wrap(status, "list drives"), "sftp"), 500,
       "{\"errorCode\":\"unknown\",\"message\":\"sftp: list drives: no such thing\"}\n"},
      {"escapes", make_status_error(400, "bad", "<a href=\"x\">&</a>", R"({"s":"<&>"})"), 400,
       "{\"errorCode\":\"bad\",\"message\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\","
       "\"_\":{\"s\":\"\\u003c\\u0026\\u003e\"}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::MemoryWriter w;
    auto r = error_http_json(w, c.err);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(w.reply().status, c.status);
    EXPECT_EQ(w.reply().header.values("Content-Type"),
              std::vector<std::string>{"application/json; charset=utf8"});
    EXPECT_EQ(w.reply().body, c.body);
  }
}

// The status still goes out when the body cannot be built, and the caller learns of the failure
// from the result.
TEST(ErrorHttpJson, BadExtraValueSendsTheStatusWithAnEmptyBody) {
  http::MemoryWriter w;
  auto r = error_http_json(w, make_status_error(422, "bad", "x", "{not json"));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(w.reply().status, 422);
  EXPECT_EQ(w.reply().body, "");
}

// Only write() fails; the status is still recorded by the base class, so a test can check it
// afterwards.
class FailingWriter : public http::MemoryWriter {
 public:
  base::Result<void> write(std::string_view) override { return base::fail("broken pipe"); }
};

TEST(ErrorHttpJson, ReturnsTheWriteError) {
  FailingWriter w;
  auto r = error_http_json(w, base::Error("boom"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "broken pipe");
  EXPECT_EQ(w.reply().status, 500);
}

}  // namespace
}  // namespace launcher
