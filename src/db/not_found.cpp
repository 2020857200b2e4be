/*
 * Builds one shared error whose attachment is a file-private marker type, then recognises it by
 * searching an error and its causes for that marker.
 */
#include "db/not_found.h"

#include <memory>

namespace db {

namespace {
struct NotFoundMark {};
}  // namespace

const base::Error& record_not_found() {
  static const base::Error err =
      base::Error("record not found").with_attachment(std::make_shared<const NotFoundMark>());
  return err;
}

bool is_record_not_found(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->attachment<NotFoundMark>() != nullptr) return true;
  }
  return false;
}

}  // namespace db
