/*
 * Checks how a table of media types is parsed and looked up by extension, first with a small text
 * and then with the machine's own table.
 */
#include "base/mime.h"

#include <gtest/gtest.h>

TEST(Mime, TableFormFirstTypeOfAnExtensionWinsAndTextsGetACharset) {
  // The .a row proves that the comment line is not read as a type with extensions. Lookup needs
  // the leading dot and ignores case on both sides, so SHX is found as .shx; the charset is added
  // to text types only.
  const auto table = base::MimeTable::parse(
      "# a comment line\n"
      "application/x-empty\n"
      "application/x-sh\t\t\tsh\n"
      "text/x-sh sh SHX   # the second type of sh is not taken\n"
      "text/plain\t\ttxt text  conf\r\n"
      "image/vnd.microsoft.icon ico\n"
      "application/gzip gz");
  struct {
    const char* extension;
    const char* want;
  } cases[] = {
      {".sh", "application/x-sh"},
      {".shx", "text/x-sh; charset=utf-8"},
      {".SHX", "text/x-sh; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".conf", "text/plain; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".gz", "application/gzip"},
      {".empty", ""},
      {".a", ""},
      {"txt", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.type_of(c.extension), c.want) << c.extension;
}

TEST(Mime, TheSystemTableIsTheMachinesMimeTypes) {
  // The media-types package's table names these; the extension's case does not matter.
  EXPECT_EQ(base::system_mime_type(".png"), "image/png");
  EXPECT_EQ(base::system_mime_type(".PDF"), "application/pdf");
  EXPECT_EQ(base::system_mime_type(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(base::system_mime_type(".no-such-extension"), "");
}
