// A transaction on one Database: it rolls back unless committed.
#pragma once

#include "base/error.h"
#include "db/database.h"

namespace db {

class Transaction {
 public:
  // Deferred takes locks as statements need them. Immediate takes the write lock at once, so
  // two writers of one shared cache queue up at the start instead of meeting half way, when
  // each would wait for the other.
  enum class Mode { kDeferred, kImmediate };

  static base::Result<Transaction> begin(Database& db, Mode mode = Mode::kDeferred);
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
