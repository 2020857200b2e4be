// A transaction on one Database: it rolls back unless committed.
//
// The transaction is the connection's own (SQLite keeps one per connection): every statement run
// on the Database between begin() and the end of the transaction is part of it, whoever runs it,
// and a second begin() on the same Database fails while one is open. The Database must outlive
// the Transaction; like the Database's statements, a Transaction is used by one thread at a time.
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

  // Starts a transaction on `db`. Fails with SQLite's error when one is open already or, for
  // kImmediate, when another connection holds the write lock for longer than kLockedWait.
  static base::Result<Transaction> begin(Database& db, Mode mode = Mode::kDeferred);
  // Rolls back a transaction that is still open; an error of that rollback is dropped.
  ~Transaction();
  // The moved-from Transaction is finished: it neither commits nor rolls back.
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits; on success the transaction is finished. A failed commit leaves it unfinished
  // (SQLite keeps it open when the database stays busy or locked past kLockedWait; after some
  // errors, a full disk among them, SQLite has rolled it back itself): the caller may commit
  // again or roll back, and the destructor rolls back. Fails without touching the database once
  // finished.
  base::Result<> commit();
  // Rolls back. The transaction is finished afterwards even when the rollback fails (SQLite may
  // have ended the transaction itself after an I/O error or a full disk). Fails without touching
  // the database once finished.
  base::Result<> rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace db
