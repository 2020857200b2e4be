#include "launcher/bundles/embedded_fs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "net/http/file_server.h"
#include "net/http/memory_writer.h"

namespace {

std::string pack(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = "VNPK1\n";
  for (const auto& [name, data] : files) {
    std::uint32_t n = static_cast<std::uint32_t>(name.size());
    std::uint64_t s = data.size();
    out.append(reinterpret_cast<const char*>(&n), 4).append(name);
    out.append(reinterpret_cast<const char*>(&s), 8).append(data);
  }
  return out;
}

http::Reply get(http::FileSystem& fs, std::string path, std::string range = "") {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  if (!range.empty()) r.header.set("Range", range);
  http::MemoryWriter w;
  http::serve_files(fs, r, w);
  return w.take_reply();
}

TEST(EmbeddedFS, ServesASubTreeWithFoldersAndRanges) {
  std::string blob = pack({{"frontend/dist/index.html", "<html>launcher</html>"},
                           {"frontend/dist/assets/app.js", "console.log(1)"},
                           {"swagger/swagger.json", "{}"}});
  auto files = launcher::EmbeddedFiles::parse(blob);
  ASSERT_TRUE(files) << files.error().text();
  auto fs = launcher::open_embedded_fs(*files, "frontend/dist");
  ASSERT_TRUE(fs) << fs.error().text();

  EXPECT_EQ(get(**fs, "/").body, "<html>launcher</html>");
  EXPECT_EQ(get(**fs, "/assets/app.js").header.get("Content-Type"), "text/javascript; charset=utf-8");
  auto listing = get(**fs, "/assets/");
  EXPECT_NE(listing.body.find("app.js"), std::string::npos);
  auto part = get(**fs, "/assets/app.js", "bytes=8-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "log(1)");
  EXPECT_EQ(get(**fs, "/swagger/swagger.json").status, 404);  // other trees stay out of reach
  EXPECT_EQ(get(**fs, "/../swagger/swagger.json").status, 404);
}

TEST(EmbeddedFS, BadBlobsAndEmptyTreesFail) {
  EXPECT_FALSE(launcher::EmbeddedFiles::parse("nope"));
  std::string truncated = pack({{"a/b", "0123456789"}});
  truncated.resize(truncated.size() - 3);
  EXPECT_FALSE(launcher::EmbeddedFiles::parse(truncated));
  auto files = launcher::EmbeddedFiles::parse(pack({{"a/b", "x"}}));
  ASSERT_TRUE(files);
  EXPECT_FALSE(launcher::open_embedded_fs(*files, "missing"));
}

TEST(EmbeddedFS, BuiltinTreesArePresent) {
  const auto& files = launcher::EmbeddedFiles::builtin().files();
  EXPECT_TRUE(files.contains("frontend/dist/index.html"));
  EXPECT_TRUE(files.contains("swagger/index.html"));
  EXPECT_TRUE(files.contains("swagger/swagger.json"));
  EXPECT_TRUE(files.contains("swagger/swagger-initializer.js"));
  EXPECT_TRUE(files.contains("swagger/swagger-ui-bundle.js"));
}

}  // namespace
