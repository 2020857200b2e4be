// A transaction on one Database: it rolls back unless committed.
#pragma once

#include "base/error.h"
#include "db/database.h"

namespace db {

class Transaction {
 public:
  static base::Result<Transaction> begin(Database& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  base::Result<> commit();
  base::Result<> rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace db
