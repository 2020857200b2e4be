/*
 * Answers requests by comparing the target part of the request type with fixed names and replying
 * through the shared request helpers. Each handler keeps no members, so everything a call needs
 * lives in its request and in locals of handle(). Streaming targets decode their parameters first,
 * then open a stream inside the callback, whose result or error ends the request. The map built at
 * the end ties each handler to its namespace.
 */
#include "example_services.h"

#include "vmcontrol/requests/request.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/errors.h"

namespace secure_channel_test {

namespace {

using vmcontrol::Request;
namespace request = vmcontrol::request;

class ExampleService final : public vmcontrol::Handler {
 public:
  void handle(const Request& req) override {
    const std::string& m = req.type.target;
    if (m == "echo") {
      // The payload goes back as it came, without being decoded; when the check returns false,
      // nothing more is done here.
      if (request::check_permissions(req, vmcontrol::PermNone)) request::reply_encoded(req, req.payload);
    } else if (m == "stream") {
      StreamParams p;
      request::extract_and_proceed(req, p, vmcontrol::PermNone, [&]() -> base::Result<StreamDone> {
        // Dividing instead of multiplying keeps a huge count from overflowing the product, and
        // testing size first avoids dividing by zero. With size 1048576 the quotient is 1024, so a
        // count of 1025 is refused before a stream is opened.
        if (p.size > kMaxChunkBytes || (p.size != 0 && p.count > kMaxStreamBytes / p.size)) {
          return base::fail(vmcontrol::bad_payload(req.type, base::Error("stream too large")));
        }
        auto stream = request::make_stream(req, vmcontrol::StreamOutOnly);
        if (!stream) return base::fail(stream.error());
        StreamItem item;
        item.data.resize(p.size);
        // The pattern repeats every 256 bytes: byte 255 is 255, byte 256 is 0 again. It is filled
        // once, as only seq differs between messages.
        for (std::uint64_t i = 0; i < p.size; ++i) item.data[i] = static_cast<std::uint8_t>(i);
        for (std::uint64_t i = 0; i < p.count; ++i) {
          item.seq = i;
          if (auto w = (*stream)->write_message(item); !w) return base::fail(w.error());
        }
        if (auto c = (*stream)->close_write(); !c) return base::fail(c.error());
        return StreamDone{p.count};
      });
    } else if (m == "relay") {
      // Waits for `count` messages on a stream of its own from the peer.
      StreamParams p;
      request::extract_and_proceed(req, p, vmcontrol::PermNone, [&]() -> base::Result<StreamDone> {
        auto stream = request::make_stream(req, vmcontrol::StreamFullDuplex);
        if (!stream) return base::fail(stream.error());
        for (std::uint64_t i = 0; i < p.count; ++i) {
          StreamItem item;
          // Contents are discarded; only arrivals count, and a failed receive ends the request
          // with that error.
          if (auto r = (*stream)->receive_message(item); !r) return base::fail(r.error());
        }
        return StreamDone{p.count};
      });
    } else if (m == "fail") {
      FailParams p;
      request::extract_and_proceed(req, p, vmcontrol::PermNone, [&]() -> base::Result<void> {
        return base::fail(vmcontrol::coded_error("example-failure", "example failure: " + p.text));
      });
    } else if (m == "guarded") {
      request::check_perms_and_proceed(req, vmcontrol::PermSudo,
                                       []() -> base::Result<std::string> { return std::string("ok"); });
    } else {
      request::error(req, vmcontrol::bad_request_type(req.type));
    }
  }
  // Kept by hand in step with the comparisons in handle(): a name added only here would still be
  // answered as a bad request type.
  std::vector<std::string> methods() const override { return {"echo", "stream", "relay", "fail", "guarded"}; }
};

class DrivesService final : public vmcontrol::Handler {
 public:
  void handle(const Request& req) override {
    if (req.type.target != "status") {
      request::error(req, vmcontrol::bad_request_type(req.type));
      return;
    }
    request::reply(req, req.type.to_string());
  }
  std::vector<std::string> methods() const override { return {"status"}; }
};

}  // namespace

std::shared_ptr<vmcontrol::Handler> example_service() { return std::make_shared<ExampleService>(); }
std::shared_ptr<vmcontrol::Handler> drives_service() { return std::make_shared<DrivesService>(); }

vmcontrol::HandlerMap example_handlers() {
  vmcontrol::HandlerMap m;
  m["example"] = example_service();
  m["drives"] = drives_service();
  return m;
}

}  // namespace secure_channel_test
