/*
 * Ties a BEGIN to exactly one owner, using a non-null db_ to mean unfinished; moving, a successful
 * commit and any rollback clear it.
 */
#include "db/transaction.h"

#include <utility>

namespace db {

base::Result<Transaction> Transaction::begin(Database& db, Mode mode) {
  if (auto r = db.exec(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return base::fail(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)rollback();
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

base::Result<> Transaction::commit() {
  if (db_ == nullptr) return base::fail("transaction is already finished");
  auto r = db_->exec("COMMIT");
  // A failed COMMIT leaves the transaction open; the rollback on destruction ends it.
  if (r) db_ = nullptr;
  return r;
}

base::Result<> Transaction::rollback() {
  if (db_ == nullptr) return base::fail("transaction is already finished");
  // Cleared before the statement runs, so even a failed ROLLBACK is not tried again by the
  // destructor.
  Database* db = std::exchange(db_, nullptr);
  return db->exec("ROLLBACK");
}

}  // namespace db
