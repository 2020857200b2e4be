// Points in time as database text: "2024-05-01 08:00:00.5+00:00" (date, a blank, time of day
// with up to nine fractional digits, offset). We always write UTC, so the text order of stored
// times is their time order; any offset is read.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace db {

std::string time_text(const base::Time& t);
// Also takes the RFC 3339 form with a "T" and "Z". Failures name the text.
base::Result<base::Time> parse_time_text(std::string_view text);

}  // namespace db
