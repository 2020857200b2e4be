// What the thin provider clients share in reading answers: a body that is not the JSON object
// a route gives becomes one coded error naming the provider and the route, a refusal's record
// travels attached to its error, and a refused stream gives the front of its body for the error.
// The library varnic_cloud; included by the clients' .cpp files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "net/http/streamed_response.h"

namespace cloud {

// "<provider>: bad answer of <what>: <cause>", coded "<provider>-answer".
base::Error answer_error(std::string_view provider, std::string_view what, const base::Error& cause);

// Up to `most` bytes from the front of a refused streamed answer, for its error; closes `body`.
std::string refusal_excerpt(http::BodyStream& body, std::size_t most);

// A JSON object answer decoded into T; `required` names a key that must be there.
template <typename T>
base::Result<T> decode_answer(std::string_view provider, std::string_view what, std::string_view body,
                              std::string_view required = {}) {
  auto v = base::json::parse(body);
  if (!v) return std::unexpected(answer_error(provider, what, v.error()));
  if (!v->is_object()) return std::unexpected(answer_error(provider, what, base::Error("not a JSON object")));
  if (!required.empty() && v->find(required) == nullptr) {
    return std::unexpected(answer_error(provider, what, base::Error("no \"" + std::string(required) + "\"")));
  }
  T out;
  if (auto ok = base::json::decode_value(*v, out); !ok) {
    return std::unexpected(answer_error(provider, what, ok.error()));
  }
  return out;
}

// The record of type R attached to `err` or to the nearest of its causes that has one.
template <typename R>
std::optional<R> attached_record(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto rec = e->template attachment<R>()) return *rec;
  }
  return std::nullopt;
}

}  // namespace cloud
