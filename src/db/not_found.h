// The answer of a lookup of one record that finds nothing, where callers ask for it: an error
// with the text "record not found" and no code, recognised by identity rather than by text.
#pragma once

#include "base/error.h"

namespace db {

const base::Error& record_not_found();
// True for record_not_found() itself, and for errors that wrap it.
bool is_record_not_found(const base::Error& err);

}  // namespace db
