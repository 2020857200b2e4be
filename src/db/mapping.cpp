/*
 * Binds a value whose type is known only at run time, choosing the Statement method by the
 * alternative it holds.
 */
#include "db/mapping.h"

namespace db {

base::Result<> bind_value(Statement& stmt, int index, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> base::Result<> {
        using V = std::decay_t<decltype(v)>;
        // The last branch takes whatever is not named before it, which is base::Bytes.
        if constexpr (std::is_same_v<V, std::nullptr_t>) return stmt.bind_null(index);
        else if constexpr (std::is_same_v<V, std::int64_t>) return stmt.bind_int64(index, v);
        else if constexpr (std::is_same_v<V, double>) return stmt.bind_double(index, v);
        else if constexpr (std::is_same_v<V, std::string>) return stmt.bind_text(index, v);
        else return stmt.bind_blob(index, v);
      },
      value);
}

}  // namespace db
