/*
 * Builds the coded error for an answer that does not decode, and reads the bounded front of a
 * refused stream for its error text.
 */
#include "cloud/json_answer.h"

#include <span>

namespace cloud {

base::Error answer_error(std::string_view provider, std::string_view what, const base::Error& cause) {
  return base::Error::wrap(cause, std::string(provider) + ": bad answer of " + std::string(what))
      .with_code(std::string(provider) + "-answer");
}

std::string refusal_excerpt(http::BodyStream& body, std::size_t most) {
  std::string buf(most, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = body.read(std::span<char>(buf.data() + got, buf.size() - got));
    // A failed read ends the excerpt as the stream's end does, keeping the bytes already read.
    if (!n || *n == 0) break;
    got += *n;
  }
  body.close();
  buf.resize(got);
  return buf;
}

}  // namespace cloud
