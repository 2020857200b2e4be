// Waiting for a table that another connection of the same shared cache holds. Only the .cpp
// files of this folder include it.
#pragma once

#include <sqlite3.h>

#include <chrono>

namespace db::internal {

// True for the result of a call that met a table locked by another connection of its shared
// cache, which that connection releases when its transaction ends.
bool is_shared_cache_lock(sqlite3* db, int rc);

// Blocks until the connection that holds the lock `db` met ends its transaction, or `budget`
// has passed. Returns false when waiting cannot help: the wait timed out, or the two connections
// wait for each other (SQLite then refuses to register the wait).
bool wait_for_unlock(sqlite3* db, std::chrono::steady_clock::duration budget);

}  // namespace db::internal
