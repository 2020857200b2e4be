// What the file service answers for awkward requests: names holding a backslash, names and paths
// longer than the file system takes, a path missing before its last element, a write onto a
// folder, a move that fails on one device, and the paths of entries on a drive mounted at "/";
// and who may rename, move or delete a folder that holds access directories.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "file_system_test_support.h"

namespace file_system_test {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kCannotWriteAnswer = "User cannot write in this path";

struct Answer {
  const char* what;
  std::function<std::string(fsys::FileSystem&, const vmcontrol::Request&)> run;  // the error's text, "" on success
  const char* code;  // a code the error carries, or empty
  const char* text;  // a text the error holds, or empty
};

template <typename T>
std::string error_of(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

class FileSystemAnswersTest : public FileSystemTest {
 protected:
  void SetUp() override {
    FileSystemTest::SetUp();
    put("A", "w/f", "public");
    mkdir("A", "w/d/sub");
    // A folder beside "w" whose name holds a backslash: the rule of "w" does not govern it.
    put("A", "w\\x/f", "not under w");
    govern("A", "w", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  }
};

TEST_F(FileSystemAnswersTest, AwkwardRequestsGetTheFileSystemsOwnAnswers) {
  const auto u = user("u");
  const std::string long_name(300, 'n');
  std::string long_path = "w";
  while (long_path.size() < 5000) long_path += "/d";
  const std::string deep = "w/" + std::string(200, 'e') + "/" + std::string(200, 'e');
  const Answer answers[] = {
      {"a read through a name holding a backslash",
       [&](auto& fs, auto& req) {
         return error_of(fs.read(req, {{"A", "w\\x/f"}, 0, 10}, u));
       },
       "invalid-file-name", ""},
      {"a write through a name holding a backslash",
       [&](auto& fs, auto&) {
         return error_of(fs.write({{"A", "w\\x/f"}, "", base::to_bytes("x")}, u));
       },
       "invalid-file-name", ""},
      {"a new file in a folder named with a backslash",
       [&](auto& fs, auto&) {
         return error_of(fs.create({{"A", "w\\x"}, "g", ""}, u));
       },
       "invalid-file-name", ""},
      {"a new name holding a backslash",
       [&](auto& fs, auto&) {
         return error_of(fs.create({{"A", "w"}, "a\\b", ""}, u));
       },
       "invalid-file-name", ""},
      {"a rename to a name holding a backslash",
       [&](auto& fs, auto&) {
         return error_of(fs.rename({{"A", "w/f"}, "a\\b"}, u));
       },
       "invalid-file-name", ""},
      {"a name of 300 bytes for a new file",
       [&](auto& fs, auto&) {
         return error_of(fs.create({{"A", "w"}, long_name, ""}, u));
       },
       "", "File name too long"},
      {"a name of 300 bytes for a new folder",
       [&](auto& fs, auto&) {
         return error_of(fs.create_directory({{"A", "w"}, long_name}, u));
       },
       "", "File name too long"},
      {"a path of 5000 bytes",
       [&](auto& fs, auto& req) {
         return error_of(fs.read(req, {{"A", long_path}, 0, 10}, u));
       },
       "", "File name too long"},
      {"a missing folder on the way of a read",
       [&](auto& fs, auto& req) {
         return error_of(fs.read(req, {{"A", "w/none/f"}, 0, 10}, u));
       },
       "path-dne", ""},
      {"a missing folder on the way of a write",
       [&](auto& fs, auto&) {
         return error_of(fs.write({{"A", "w/none/f"}, "", base::to_bytes("x")}, u));
       },
       "", "No such file or directory"},
      {"a missing folder on the way of a listing",
       [&](auto& fs, auto&) {
         return error_of(fs.list_directory({{"A", "w/none/g"}, false}, u, {}));
       },
       "path-dne", ""},
      {"a missing folder for a new file",
       [&](auto& fs, auto&) {
         return error_of(fs.create({{"A", "w/none/g"}, "h", ""}, u));
       },
       "", "w/none/g/h: No such file or directory"},
      {"a missing folder for a new folder",
       [&](auto& fs, auto&) {
         return error_of(fs.create_directory({{"A", "w/none/g"}, "h"}, u));
       },
       "path-dne", ""},
      {"a missing folder on the way of a delete",
       [&](auto& fs, auto&) {
         return error_of(fs.remove({{"A", "w/none/f"}, true}, u));
       },
       "path-dne", ""},
      {"a missing folder on the way of a rename",
       [&](auto& fs, auto&) {
         return error_of(fs.rename({{"A", "w/none/f"}, "g"}, u));
       },
       "path-dne", ""},
      {"a missing folder on the way of a move",
       [&](auto& fs, auto&) {
         return error_of(fs.move({{"A", "w/none/f"}, "A", "w/d"}, u));
       },
       "", "could not move file: failed to move file to different device"},
      {"a missing folder on the way of a new link",
       [&](auto& fs, auto&) {
         return error_of(fs.create_symlink({{"A", "w/f"}, {"A", "w/none/l"}}, u));
       },
       "", "No such file or directory"},
      {"a path too deep for the folders there",
       [&](auto& fs, auto& req) {
         return error_of(fs.read(req, {{"A", deep}, 0, 10}, u));
       },
       "path-dne", ""},
      {"a write onto a folder",
       [&](auto& fs, auto&) {
         return error_of(fs.write({{"A", "w/d"}, "", base::to_bytes("x")}, u));
       },
       "", std::strerror(EISDIR)},
      {"a move of a folder into itself",
       [&](auto& fs, auto&) {
         return error_of(fs.move({{"A", "w/d"}, "A", "w/d/sub"}, u));
       },
       "", "could not move file: failed to move file to different device"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.what);
    const std::string got = a.run(*service_, request());
    ASSERT_FALSE(got.empty());
    if (*a.code) {
      EXPECT_NE(got.find(std::string("[") + a.code + "]"), std::string::npos) << got;
    }
    if (*a.text) {
      EXPECT_NE(got.find(a.text), std::string::npos) << got;
    }
    // A failed move answers its own text, never a local path.
    if (std::string_view(a.text).starts_with("could not move")) {
      EXPECT_EQ(got, a.text);
    }
  }
  EXPECT_EQ(test_support::read_file(local("A", "w\\x/f")), "not under w");
  EXPECT_EQ(test_support::read_file(local("A", "w/f")), "public");
  EXPECT_TRUE(stdfs::is_directory(local("A", "w/d/sub")));
  EXPECT_FALSE(stdfs::exists(local("A", "w/none")));
}

// Entries of a drive mounted at "/" are named without a leading "/", as their local path with the
// mount path taken off; on other drives they keep it.
TEST_F(FileSystemAnswersTest, EntriesOfADriveMountedAtTheRootHaveNoLeadingSlash) {
  add_drive("R", false, nullptr, "/");
  const std::string rel = local("A", "w").substr(1);
  auto listed = service_->list_directory({{"R", rel}, false}, owner_, {});
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> paths;
  for (const auto& e : *listed) paths.push_back(e.path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), rel + "/f"), paths.end()) << ::testing::PrintToString(paths);
  auto made = service_->create_directory({{"R", rel}, "made"}, owner_);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->path, rel + "/made");

  auto on_a = service_->list_directory({{"A", "w"}, false}, owner_, {});
  ASSERT_TRUE(on_a) << on_a.error().text();
  paths.clear();
  for (const auto& e : *on_a) paths.push_back(e.path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/w/f"), paths.end()) << ::testing::PrintToString(paths);
}

// A user who may write in "pub" holds no right over a stricter access directory below it, so it
// neither renames, moves nor deletes a folder that holds one; the owner may, and so may the user
// where every directory below grants it write.
TEST_F(FileSystemAnswersTest, AFolderHoldingAStricterAccessDirectoryStaysWhereItIs) {
  put("A", "pub/data/secret/f", "top secret");
  put("A", "pub/x/secret2/g", "kept");
  put("A", "pub/mine/own/h", "mine");
  mkdir("A", "pub/elsewhere");
  govern("A", "pub", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  govern("A", "pub/data/secret", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
  govern("A", "pub/x/secret2", rule({entry(storage::kUsersObj, "u", 4)}, {}, 0));
  govern("A", "pub/mine/own", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  const auto u = user("u");
  EXPECT_EQ(error_of(service_->rename({{"A", "pub/data"}, "open"}, u)), kCannotWriteAnswer);
  EXPECT_EQ(error_of(service_->move({{"A", "pub/data"}, "A", "pub/elsewhere"}, u)), kCannotWriteAnswer);
  EXPECT_EQ(error_of(service_->remove({{"A", "pub/x"}, true}, u)), kCannotWriteAnswer);
  EXPECT_EQ(error_of(service_->rename({{"A", "pub/data/secret"}, "open"}, u)), kCannotWriteAnswer);
  EXPECT_EQ(test_support::read_file(local("A", "pub/data/secret/f")), "top secret");
  EXPECT_EQ(test_support::read_file(local("A", "pub/x/secret2/g")), "kept");
  EXPECT_FALSE(stdfs::exists(local("A", "pub/open")));

  auto renamed = service_->rename({{"A", "pub/mine"}, "ours"}, u);
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(test_support::read_file(local("A", "pub/ours/own/h")), "mine");
  ASSERT_TRUE(service_->rename({{"A", "pub/data"}, "open"}, owner_));
  EXPECT_EQ(test_support::read_file(local("A", "pub/open/secret/f")), "top secret");
}

}  // namespace
}  // namespace file_system_test
