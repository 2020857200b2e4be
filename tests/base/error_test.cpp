/*
 * Checks what base::Error keeps when it is wrapped in context. Text and code remain reachable from
 * the outer error, while HTTP status and attachment belong only to the value they were set on.
 */
#include "base/error.h"

#include <gtest/gtest.h>

TEST(Error, WrapKeepsCauseAndCode) {
  base::Error inner = base::Error::coded("db-unavailable", "cache is closed");
  base::Error outer = base::Error::wrap(inner, "failed to read settings");
  EXPECT_EQ(outer.text(), "failed to read settings: cache is closed");
  EXPECT_TRUE(base::has_code(outer, "db-unavailable"));
  EXPECT_FALSE(base::has_code(outer, "other"));
  EXPECT_FALSE(outer.is_status_error());
  EXPECT_EQ(base::root_cause(outer).text(), "cache is closed");
}

TEST(Error, StatusErrorOnlyOnItsOwnValue) {
  base::Error s = base::Error::status(404, "not-found", "no such thing", R"({"id":7})");
  EXPECT_TRUE(s.is_status_error());
  EXPECT_EQ(s.http_status(), 404);
  // The wrapped error still ends with the inner message but no longer counts as a status error
  // itself.
  base::Error w = base::Error::wrap(s, "ctx");
  EXPECT_FALSE(w.is_status_error());
  EXPECT_EQ(w.text(), "ctx: no such thing");
}

TEST(Error, AttachmentIsSharedTypedAndNotInherited) {
  struct Record {
    int n = 0;
  };
  auto rec = std::make_shared<const Record>(Record{7});
  base::Error e = base::Error::coded("x", "[x] y").with_attachment(rec);
  // Comparing shared pointers compares addresses, so an equal copy of the record would fail here.
  EXPECT_EQ(e.attachment<Record>(), rec);  // the very record, not a copy
  EXPECT_EQ(e.attachment<int>(), nullptr);
  base::Error copy = e;
  EXPECT_EQ(copy.attachment<Record>().get(), rec.get());
  base::Error outer = base::Error::wrap(e, "ctx");
  EXPECT_EQ(outer.attachment<Record>(), nullptr);
  // The attachment is not lost by wrapping; a caller has to walk to the cause to find it.
  EXPECT_EQ(outer.cause()->attachment<Record>(), rec);
  EXPECT_TRUE(outer.is_context_wrap());
  EXPECT_FALSE(e.is_context_wrap());
  // Having a cause is not enough: only wrap makes a context wrap, with_cause does not.
  EXPECT_FALSE(base::Error("plain").with_cause(e).is_context_wrap());
}
