// What the store's own .cpp files share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/database.h"
#include "db/table_schema.h"
#include "storage/accessdirs/records.h"

namespace storage::internal {

// Opens `path` with `flags`, reports statements to the VM-control log, runs `pragmas` (when not
// empty) and brings `tables` up to date. Failures read "failed to open database file: <cause>"
// or "failed to initialize database: <cause>".
base::Result<db::Database> open_with(const std::string& path, const std::vector<const db::TableSchema*>& tables,
                                     int flags, std::string_view pragmas);

// Writes the directory's rule, the rule's entries and the directory itself, without a
// transaction of its own: callers hold one. Ids and times given here are written into `dir`.
base::Result<> insert_access_directory(db::Database& db, AccessDirectory& dir);

// Whether an access directory with the id, or with the drive id and path, is stored.
base::Result<bool> access_directory_taken(db::Database& db, const AccessDirectory& dir);

// True when the connection's main database lives in memory (SQLite names no file for it).
bool is_memory_database(db::Database& db);

// A repair that was killed after it moved the database aside leaves its backup beside a missing
// or empty file: that backup is put back (and logged) before the database is opened. A "file:"
// data-source name is never taken for a path.
void restore_backup_beside(const std::string& path);

// A repair that did not finish may also leave its dump (a plain copy of every row) and the copy
// it was rebuilding, with that copy's journal: all of them go (and it is logged) before the
// database is opened. The database itself and its backup are never touched here.
void remove_repair_leftovers(const std::string& path);

}  // namespace storage::internal
