/*
 * Checks the writer that keeps a reply in memory: body pieces add up, the last status wins, and
 * headers may change until the reply is taken. It also covers a refused WebSocket upgrade and what
 * write_error leaves in the reply.
 */
#include "net/http/memory_writer.h"

#include <gtest/gtest.h>

#include "net/http/handler.h"

namespace http {
namespace {

TEST(MemoryWriter, KeepsEveryChangeUntilTheReplyIsTaken) {
  MemoryWriter w;
  EXPECT_FALSE(w.wrote_header());
  ASSERT_TRUE(w.write("dar"));
  ASSERT_TRUE(w.write("win"));
  EXPECT_TRUE(w.wrote_header());
  // A body without a status leaves the status unset.
  EXPECT_EQ(w.reply().status, 0);

  w.write_header(201);
  w.write_header(507);  // a later status replaces the earlier one
  w.header().set("x-after-status", "kept");
  Reply r = w.take_reply();
  EXPECT_EQ(r.body, "darwin");
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.header.get("X-After-Status"), "kept");
}

TEST(MemoryWriter, RefusesWebSocketUpgradeWithoutWriting) {
  MemoryWriter w;
  Request req;
  req.method = "GET";
  req.header.set("Connection", "Upgrade");
  req.header.set("Upgrade", "websocket");
  // The upgrade must fail and leave the reply untouched, so that the caller can still write an
  // answer of its own.
  auto conn = w.hijack_websocket(req);
  ASSERT_FALSE(conn);
  EXPECT_FALSE(w.wrote_header());
  EXPECT_EQ(w.reply().status, 0);
  EXPECT_TRUE(w.reply().body.empty());
}

TEST(MemoryWriter, WriteErrorGivesPlainTextWithLineFeed) {
  MemoryWriter w;
  // This length belongs to another body: boom with its line feed is 5 bytes, so keeping 99 would
  // mislead the client.
  w.header().set("Content-Length", "99");
  write_error(w, "boom", 500);
  const Reply& r = w.reply();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "boom\n");
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r.header.has("Content-Length"));
}

}  // namespace
}  // namespace http
