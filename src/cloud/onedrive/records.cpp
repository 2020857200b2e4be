/*
 * Writes a Facet as {} and accepts any value for one on reading.
 */
#include "cloud/onedrive/records.h"

#include "base/json/writer.h"

namespace onedrive {

void Facet::json_write(base::json::Writer& w) const {
  w.begin_object();
  w.end_object();
}

base::Result<void> Facet::json_read(const base::json::Value&) { return {}; }

}  // namespace onedrive
