// JSON forms of an Any, for the places that keep or answer such values as JSON (the drive
// store's metadata column, the application server's drive routes): maps become objects,
// byte strings standard base64 texts, times their text form; an extension value is null.
// Read back, numbers are integers where they fit and objects are text-keyed maps.
#pragma once

#include "base/error.h"
#include "base/json/value.h"
#include "vmcontrol/wire/any.h"

namespace base::json {
class Writer;
}

namespace vmcontrol::wire {

base::json::Value to_json_value(const Any& v);
Any from_json_value(const base::json::Value& v);

// Hooks of the JSON codec, so that records holding an Any encode and decode as they are.
void json_write(base::json::Writer& w, const Any& v);
base::Result<void> json_read(const base::json::Value& v, Any& out);

}  // namespace vmcontrol::wire
