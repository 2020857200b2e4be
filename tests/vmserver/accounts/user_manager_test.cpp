#include "vmserver/accounts/user_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"

namespace {

// The registry never calls its clients, so each test client is an opaque handle told apart by
// its address: a shared name whose pointer is never followed as a client.
std::shared_ptr<vmserver::accounts::OAuthClient> handle(const std::string& name) {
  // The returned pointer shares ownership of the string while showing its address as a client. The
  // string lives as long as any copy of the handle, and releasing the last one destroys a string,
  // not a client.
  auto owner = std::make_shared<std::string>(name);
  return std::shared_ptr<vmserver::accounts::OAuthClient>(owner, reinterpret_cast<vmserver::accounts::OAuthClient*>(owner.get()));
}

// Works only for users whose client came from handle(); a null or real client must not be passed.
std::string client_name(const vmserver::accounts::User& u) { return *reinterpret_cast<const std::string*>(u.client.get()); }

// The name holds characters that the JSON encoder escapes, and the country stays empty; the
// encoding test relies on both.
vmserver::accounts::User make_user(const std::string& id, const std::string& client_name) {
  vmserver::accounts::User u;
  u.id = id;
  u.account_id = "acc";
  u.name = "Ann <a&b>";
  u.email = "ann@example.test";
  u.provider = "dropbox";
  u.client = handle(client_name);
  return u;
}

TEST(UserManager, ASecondAddKeepsTheFirstEntryAndItsClient) {
  auto registry = vmserver::accounts::new_user_manager();
  ASSERT_TRUE(registry->add_user(make_user("acc-dropbox", "first")));
  auto again = registry->add_user(make_user("acc-dropbox", "second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "client for the user already exists");
  auto got = registry->get_user("acc-dropbox");
  ASSERT_TRUE(got);
  EXPECT_EQ(client_name(*got), "first");
  EXPECT_EQ(registry->get_all_users().size(), 1u);
}

TEST(UserManager, UnknownIdsFailWithTheirTextAndUpdateStoresUnderTheGivenId) {
  auto registry = vmserver::accounts::new_user_manager();
  auto missing = registry->get_user("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "client for the user id :x , does not exist");
  // An update does not add an unknown id; it fails with the same text as a lookup.
  auto update_missing = registry->update_user("x", make_user("x", "c"));
  ASSERT_FALSE(update_missing);
  EXPECT_EQ(update_missing.error().text(), "client for the user id :x , does not exist");

  ASSERT_TRUE(registry->add_user(make_user("a", "old")));
  // The key is the id given to the call, not the one inside the record: the record with id "b" is
  // found under "a", and "b" stays unknown.
  ASSERT_TRUE(registry->update_user("a", make_user("b", "new")));
  auto got = registry->get_user("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "b");
  EXPECT_EQ(client_name(*got), "new");
  EXPECT_FALSE(registry->get_user("b"));

  // Removing an unknown id does nothing.
  registry->remove_user("nobody");
  EXPECT_EQ(registry->get_all_users().size(), 1u);
  registry->remove_user("a");
  EXPECT_TRUE(registry->get_all_users().empty());
  ASSERT_TRUE(registry->add_user(make_user("p", "c")));
  ASSERT_TRUE(registry->add_user(make_user("q", "c")));
  registry->clear_user();
  EXPECT_TRUE(registry->get_all_users().empty());
}

TEST(UserRecord, IsWrittenWithExactlyItsSixKeysAndReadBackWithoutClient) {
  auto text = base::json::encode(make_user("acc-dropbox", "c"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"acc-dropbox","account_id":"acc","name":"Ann \u003ca\u0026b\u003e","email":"ann@example.test",)"
            R"("country":"","provider":"dropbox"})");
  vmserver::accounts::User back;
  ASSERT_TRUE(base::json::decode(*text, back));
  EXPECT_EQ(back.id, "acc-dropbox");
  EXPECT_EQ(back.name, "Ann <a&b>");
  EXPECT_EQ(back.client, nullptr);

  // The last key is spelled "mainDrive", unlike the snake case of the others, so the exact text
  // matters.
  vmserver::accounts::DriveResponse drive{"SFTP", "", "u@h:22", "sftpreadonly", false, true};
  EXPECT_EQ(*base::json::encode(drive),
            R"({"name":"SFTP","drive_id":"","user_id":"u@h:22","provider":"sftpreadonly","mounted":false,"mainDrive":true})");
}

TEST(UserManager, EightThreadsAtOnceLoseNoEntry) {
  auto registry = vmserver::accounts::new_user_manager();
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids such as "3-17" belong to one thread alone, so its checks hold whatever the others
        // do. Only "shared" is contended, and there any of the adds may win.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(registry->add_user(make_user(id, id)));
        (void)registry->add_user(make_user("shared", id));
        auto got = registry->get_user(id);
        EXPECT_TRUE(got && client_name(*got) == id);
        // The added quote marks the updated client, so an update that got lost shows in the final
        // loop.
        EXPECT_TRUE(registry->update_user(id, make_user(id, id + "'")));
        (void)registry->get_all_users();
        if (i % 2 == 1) registry->remove_user(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = registry->get_all_users();
  // Half of each thread's entries stay, plus the one "shared" entry whoever added it first.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach / 2 + 1));
  for (const auto& u : all) {
    // The shared entry is never updated, and its client depends on which thread came first.
    if (u.id != "shared") {
      EXPECT_EQ(client_name(u), u.id + "'");
    }
  }
}

}  // namespace
