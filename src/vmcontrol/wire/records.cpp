/*
 * Decodes the text-like and byte-like values that VM-control messages carry, and supplies the
 * codec object they share. Each reader takes one header from the wire reader, checks its type and
 * only then touches its fields, so a rejected value leaves the record as it was.
 */
#include "vmcontrol/wire/records.h"

namespace vmcontrol {

base::Result<void> NamespacedType::unmarshal_text(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return base::fail("invalid namespaced type '" + std::string(text) + "': no colon found");
  }
  // Either half may be empty: ":" passes and gives two empty strings, while "a:b:c" gives "a" and
  // "b:c".
  namespace_.assign(text.substr(0, colon));
  target.assign(text.substr(colon + 1));
  return {};
}

base::Result<void> NamespacedType::msgpack_read(wire::Reader& r) {
  // Read as a text is (nil as the empty one), and split where it lies.
  auto h = r.next();
  if (!h) return std::unexpected(h.error());
  // The empty text has no colon, so nil ends in the "no colon found" error, not in an empty type.
  if (h->type == wire::Type::nil) return unmarshal_text({});
  if (h->type != wire::Type::str && h->type != wire::Type::bin) return std::unexpected(r.type_error(*h, "string"));
  return unmarshal_text(std::string_view(reinterpret_cast<const char*>(h->body.data()), h->body.size()));
}

base::Result<void> ByteString::msgpack_read(wire::Reader& r) {
  auto h = r.next();
  if (!h) return std::unexpected(h.error());
  if (h->type == wire::Type::nil) {
    // Clearing matters when a record is reused: nil must not leave the earlier bytes in place.
    data.clear();
    return {};
  }
  if (h->type != wire::Type::ext || h->ext_type != kExtType) return std::unexpected(r.type_error(*h, "ByteString"));
  data.assign(h->body.begin(), h->body.end());
  return {};
}

base::Result<base::Bytes> extract_bytes(const wire::Any& v) {
  switch (v.kind()) {
    case wire::Any::Kind::nil: return base::Bytes{};
    case wire::Any::Kind::bin: return v.as_bytes();
    case wire::Any::Kind::ext:
      if (v.as_ext().type == ByteString::kExtType) return v.as_ext().data;
      // An extension of another type joins the unsupported kinds in the failure below.
      break;
    default: break;
  }
  return base::fail("could not extract bytes: expected []byte or ByteString; got " + std::string(v.type_name()));
}

base::Result<base::Bytes> extract_bytes(const ByteString* v) {
  if (v == nullptr) return base::Bytes{};
  return v->data;
}

base::Result<base::Bytes> extract_bytes(const base::Bytes* v) {
  if (v == nullptr) return base::Bytes{};
  return *v;
}

const MsgpackHandle& msgpack_handle() {
  static const MsgpackHandle handle;
  return handle;
}

}  // namespace vmcontrol
