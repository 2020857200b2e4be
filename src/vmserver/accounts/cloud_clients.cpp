/*
 * Gives the cloud clients their common pieces: errors, file entries and download streams.
 * BodySource owns an HTTP body and turns its reads, where zero bytes mean the end, into results
 * that keep count, end and error apart. Once closed it drops the body, and later reads fail.
 */
#include "vmserver/accounts/cloud_clients.h"

#include "cloud/box/api_conn.h"
#include "net/http/streamed_response.h"
#include "storage/files/errors.h"

namespace vmserver::accounts {

namespace {

class BodySource final : public base::ByteSource {
 public:
  explicit BodySource(std::unique_ptr<http::BodyStream> body) : body_(std::move(body)) {}

  base::ReadResult read(std::span<std::uint8_t> buf) override {
    base::ReadResult r;
    if (!body_) {
      r.error = base::Error("read of a closed download");
      return r;
    }
    // An empty buffer returns before the body is asked, because a read of zero bytes would be
    // taken for the end below.
    if (buf.empty()) return r;
    auto n = body_->read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
    if (!n) {
      r.error = n.error();
    } else if (*n == 0) {
      r.end = true;
    } else {
      r.count = *n;
    }
    return r;
  }

  base::Result<void> close() override {
    if (body_) body_->close();
    // Dropping the body marks the source as closed, so a second close does nothing.
    body_.reset();
    return {};
  }

 private:
  std::unique_ptr<http::BodyStream> body_;
};

}  // namespace

base::Error path_dne_error(const base::Error& cause) {
  const base::Error& dne = storage::files::err_dne();
  // The cause is wrapped rather than replaced, and the code is set last so that callers can test
  // for it.
  return base::Error::wrap(cause, dne.text()).with_code(dne.code());
}

storage::files::File cloud_entry(std::string id, std::string name, bool directory, std::int64_t size,
                                 base::Time mod_time) {
  storage::files::File f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.type = directory ? "directory" : "file";
  f.size = size;
  f.perm = 0600;
  f.mod_time = mod_time;
  return f;
}

std::unique_ptr<base::ByteSource> body_source(std::unique_ptr<http::BodyStream> body) {
  return std::make_unique<BodySource>(std::move(body));
}

std::shared_ptr<const http::Client> cloud_http_client() { return box::default_http_client(); }

}  // namespace vmserver::accounts
