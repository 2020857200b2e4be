// The installed applications' rows in the cache: listing them, recording a new one (alone or
// with its file placed in the same transaction), their file numbers and paths, and deleting one.
#include "launcher/cache/meta_cache.h"

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "launcher/bundles/bundle.h"
#include "launcher/cache/detail/meta_cache_state.h"

namespace launcher {

using namespace cache_detail;

namespace {

// Reads the rows of appQuery; the statement is stepped from the first row.
template <typename Visit>
base::Result<> each_application(db::Statement& st, Visit&& visit) {
  // The loop ends in one of two ways: no more rows, or a row that cannot be read. A failing step
  // does not come back to the caller, since it ends the process.
  for (;;) {
    auto row = st.step();
    if (!row) base::fatal("error querying installed applications: " + row.error().text());
    if (!*row) return {};
    // A column is read when the one before it succeeded, otherwise it gets a harmless placeholder.
    // The chain below tests the columns in the same order, so the first one that failed supplies
    // the reported error. If both the name and the patch number were bad, the error would be the
    // name's.
    auto name = column_string(st, 0);
    auto major = name ? column_integer(st, 1) : base::Result<std::int64_t>(0);
    auto minor = major ? column_integer(st, 2) : base::Result<std::int64_t>(0);
    auto patch = minor ? column_integer(st, 3) : base::Result<std::int64_t>(0);
    auto release = patch ? column_string(st, 4) : base::Result<std::string>();
    base::Result<> bad = !name ? base::Result<>(base::fail(name.error()))
                         : !major ? base::Result<>(base::fail(major.error()))
                         : !minor ? base::Result<>(base::fail(minor.error()))
                         : !patch ? base::Result<>(base::fail(patch.error()))
                         : !release ? base::Result<>(base::fail(release.error()))
                                    : base::Result<>();
    // Rows before the bad one have already been visited, so the visitor may hold a partial result.
    // Both callers drop theirs when this fails.
    if (!bad) return base::fail(base::Error::wrap(bad.error(), "error scanning application query results"));
    visit(std::move(*name), IVersion{*major, *minor, *patch, std::move(*release)});
  }
}

// What a failed file-number query does: ends the process, or comes back as the caller's error.
enum class QueryFailure { fatal, returned };

// The file number of the application `name` at `version` through `query` (the FID query),
// nothing when the application has no row. A value that is not a number fails as "error
// scanning file ID query: ...". The caller holds the connection.
base::Result<std::optional<std::int64_t>> find_file_id(db::Statement& query, std::string_view name,
                                                       const IVersion& version, QueryFailure on_failure) {
  StatementUse st(query);
  base::Result<> r = bind_app(*st, name, version);
  // A failed bind is turned into a failed step, so both follow the choice made by on_failure.
  base::Result<bool> row = r ? st->step() : base::Result<bool>(base::fail(r.error()));
  if (!row) {
    if (on_failure == QueryFailure::fatal) base::fatal("error querying application file ID: " + row.error().text());
    return base::fail(base::Error::wrap(row.error(), "error querying application file ID"));
  }
  // No row is an ordinary answer, not an error. Some callers insert on it, others answer
  // "application-not-found".
  if (!*row) return std::nullopt;
  auto number = column_integer(*st, 0);
  // An unreadable number is returned even with QueryFailure::fatal, which covers just the bind and
  // the step.
  if (!number) return base::fail(base::Error::wrap(number.error(), "error scanning file ID query"));
  return *number;
}

}  // namespace

base::Result<ApplicationList> metaCache::get_applications() const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kAppQuery]);
  ApplicationList list;
  // The map sorts the names, while the versions of one name are appended as the query yields them.
  // The order of each version list therefore rests on the ordering in kAppQuery.
  auto r = each_application(*st, [&](std::string name, IVersion v) { list[std::move(name)].push_back(std::move(v)); });
  if (!r) return base::fail(r.error());
  return list;
}

base::Result<IVersion> metaCache::get_latest_version_application() const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kAppQuery]);
  IVersion best;
  auto r = each_application(*st, [&](std::string, IVersion v) {
    // The search starts from the zero version and ignores the name. The test is strict, so of
    // versions that compare equal the first row is kept.
    if (v.compare(best) > 0) best = std::move(v);
  });
  if (!r) return base::fail(r.error());
  return best;
}

// The lookup and the insert run under one hold of the locks, so two threads asking for the same
// name and version cannot both find no row and insert twice.
base::Result<NewApplication> metaCache::new_application(std::string_view name, const IVersion& version) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  auto known = find_file_id(state_->stmts[kFIDQuery], name, version, QueryFailure::fatal);
  if (!known) return base::fail(known.error());
  // A stored number that is not positive is treated like a missing row, and the insert below is
  // tried.
  if (*known && **known > 0) return NewApplication{**known, false};
  StatementUse st(state_->stmts[kAppInsert]);
  base::Result<> r = bind_app(*st, name, version);
  if (r) r = st->run();
  if (!r) base::fatal("error inserting new application in database: " + r.error().text());
  // The row id belongs to the connection, not to the statement. It has to be read before the locks
  // go, or another thread's insert could replace it.
  std::int64_t id = state_->database.last_insert_rowid();
  if (id <= 0) base::fatal("error obtaining ID for new application insert: no row id");
  return NewApplication{id, true};
}

// The cache mutex and the connection stay held while `place` runs, so `place` must not call an
// operation that waits for either. application_file_path takes no lock and may be used there.
base::Result<NewApplication> metaCache::install_application(
    std::string_view name, const IVersion& version,
    const std::function<base::Result<void>(std::int64_t number)>& place) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  db::Database& db = state_->database;
  // Begun before the lookup, so that the lookup, the insert and the placing of the file belong to
  // one transaction.
  auto tx = db::Transaction::begin(db);
  if (!tx) return base::fail(base::Error::wrap(tx.error(), "error starting application install"));
  NewApplication result;
  // Asks for failures to be returned, unlike new_application, because an install must not end the
  // process.
  auto known = find_file_id(state_->stmts[kFIDQuery], name, version, QueryFailure::returned);
  if (!known) return base::fail(known.error());
  if (*known && **known > 0) result.number = **known;
  // Zero means that no usable row was found. An existing row skips the insert, and its file is
  // placed again under the same number.
  if (result.number == 0) {
    StatementUse st(state_->stmts[kAppInsert]);
    base::Result<> r = bind_app(*st, name, version);
    if (r) r = st->run();
    if (!r) return base::fail(base::Error::wrap(r.error(), "error inserting new application in database"));
    result.number = db.last_insert_rowid();
    result.created = true;
    if (result.number <= 0) return base::fail("error obtaining ID for new application insert: no row id");
  }
  // The rollback also takes back the number AUTOINCREMENT gave out; it is marked used again
  // outside the transaction.
  auto keep_number_used = [&] {
    // An existing row had its number before this transaction, so the rollback did not free it.
    if (!result.created) return;
    // With seq at 7 the new row gets 8, and the rollback puts seq back to 7. max(7, 8) stores 8,
    // so the next insert gets 9. The max also keeps a higher seq from being lowered.
    auto st = db.prepare("UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = 'apps';");
    base::Result<> r = st ? st->bind_int64(1, result.number) : base::Result<>(base::fail(st.error()));
    if (r) r = st->run();
    // No row changed means that the table has no sequence entry, as when its first insert ever was
    // the one rolled back. Number 1 is then recorded by a new entry, and the next insert gets 2.
    if (r && db.changes() == 0) {
      auto insert = db.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES ('apps', ?);");
      r = insert ? insert->bind_int64(1, result.number) : base::Result<>(base::fail(insert.error()));
      if (r) r = insert->run();
    }
    // Failing to keep the number is just logged, so that the caller still gets the error that
    // stopped the install.
    if (!r) base::log_line("error keeping application file number " + std::to_string(result.number) +
                           " used: " + r.error().text());
  };
  // The rollback has to come before keep_number_used. Run inside the transaction, the update of
  // the sequence would be undone along with the row.
  if (auto placed = place(result.number); !placed) {
    (void)tx->rollback();
    keep_number_used();
    return base::fail(placed.error());
  }
  if (auto committed = tx->commit(); !committed) {
    (void)tx->rollback();
    // The file was placed before the commit failed. For a new row it would be left with no row
    // naming it, so it goes. For an existing row it stays, because that row survives the rollback
    // and still points at this path.
    if (result.created) ::unlink(application_file_path(result.number).c_str());
    keep_number_used();
    return base::fail(base::Error::wrap(committed.error(), "error recording new application in database"));
  }
  return result;
}

base::Result<std::vector<std::int64_t>> metaCache::application_file_numbers() const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  // The query has no ORDER BY, so callers must not count on the order of the numbers.
  auto st = state_->database.prepare("SELECT file FROM apps;");
  if (!st) return base::fail(st.error());
  std::vector<std::int64_t> numbers;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(row.error());
    if (!*row) return numbers;
    numbers.push_back(st->column_int64(0));
  }
}

base::Result<void> metaCache::delete_application(std::string_view name, const IVersion& version) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  StatementUse st(state_->stmts[kAppDelete]);
  base::Result<> r = bind_app(*st, name, version);
  if (r) r = st->run();
  if (!r) return r;
  // A DELETE that matches nothing still succeeds, so the change count is what reveals a missing
  // row. It must be read before another statement runs on the connection.
  if (state_->database.changes() == 0) return base::fail(lookup_error(kApplicationNotFound));
  return {};
}

std::string metaCache::application_file_path(std::int64_t number) const {
  // Number 12 in the folder "/c" gives "/c/12.szip".
  return state_->directory + "/" + std::to_string(number) + ".szip";
}

base::Result<std::string> metaCache::find_application_file(std::string_view name, const IVersion& version) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  auto number = find_file_id(state_->stmts[kFIDQuery], name, version, QueryFailure::fatal);
  if (!number) return base::fail(number.error());
  if (!*number) return base::fail(lookup_error(kApplicationNotFound));
  return application_file_path(**number);
}

base::Result<std::string> metaCache::get_application_path(std::string_view name, const IVersion& version) const {
  auto locks = state_->lock_cache();
  if (!locks) return base::fail(locks.error());
  auto number = find_file_id(state_->stmts[kFIDQuery], name, version, QueryFailure::fatal);
  if (!number) return base::fail(number.error());
  if (!*number) return base::fail(lookup_error(kApplicationNotFound));
  const std::string path = application_file_path(**number);
  // The file is read and verified under the cache mutex only; the connection is free again.
  locks->conn.unlock();
  // The cache mutex is still held, so delete_application cannot remove the row while the file is
  // being checked, yet operations that need just the connection go on.
  auto data = read_bundle_file(path);
  // The cause of the read failure is dropped here, and callers get the code alone.
  if (!data) return base::fail(lookup_error(kBadApplicationFile));
  if (auto ok = check_application_signature(**data); !ok) {
    return base::fail(lookup_error(kApplicationFailedAuthentication));
  }
  return path;
}

}  // namespace launcher
