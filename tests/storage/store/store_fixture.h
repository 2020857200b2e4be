// A store over two in-memory databases of a number no other test uses, and a second raw
// connection to each for looking behind the store's back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "db/mapping.h"
#include "storage/store/store.h"

namespace store_test {

inline std::uint32_t next_number() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 1000 + counter++;
}

inline std::shared_ptr<storage::Store> make_store(std::uint32_t number) {
  auto store = storage::Store::make_store_for_connect(storage::persist_memory_dsn(number),
                                                      storage::temp_memory_dsn(number), nullptr);
  EXPECT_TRUE(store) << (store ? "" : store.error().text());
  return store ? *store : nullptr;
}

inline db::Database raw(const std::string& dsn) {
  auto db = db::Database::open(dsn, db::kOpenDefault | db::kOpenUri);
  EXPECT_TRUE(db) << (db ? "" : db.error().text());
  return std::move(*db);
}

inline storage::Drive make_drive(std::string id, std::string mount_path, std::string device, std::int64_t disk = 0) {
  storage::Drive d;
  d.id = std::move(id);
  d.mount_path = std::move(mount_path);
  d.device_name = std::move(device);
  d.disk_num = disk;
  return d;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    number_ = next_number();
    store_ = make_store(number_);
    ASSERT_NE(store_, nullptr);
    persist_ = raw(storage::persist_memory_dsn(number_));
    temp_ = raw(storage::temp_memory_dsn(number_));
  }

  // The first column of the first row of `sql` as text ("" when there is no row).
  static std::string scalar(db::Database& db, const std::string& sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().text());
    if (!stmt) return "";
    auto row = stmt->step();
    EXPECT_TRUE(row) << (row ? "" : row.error().text());
    return row && *row ? stmt->column_text(0) : "";
  }

  std::uint32_t number_ = 0;
  std::shared_ptr<storage::Store> store_;
  db::Database persist_;
  db::Database temp_;
};

}  // namespace store_test
