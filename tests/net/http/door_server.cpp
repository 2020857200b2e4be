// A small program around http::Server for tests that need a separate process (descriptor
// limits, memory use): prints "port N" once listening on 127.0.0.1 and serves until standard
// input closes.
//
//   door_server [--header-ms N] [--idle-ms N] [--stall-ms N] [--max-connections N] [--guard]
//
// With --guard, "/guarded" needs the header "Secret: s3" and is refused 401 at its header.
// Bodies of paths under "/stream" reach the handler as they arrive; others are read whole.
// A request without a body answers "ok"; one with a body answers its number of bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net/http/handler.h"
#include "net/http/server.h"

int main(int argc, char** argv) {
  http::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&]() -> long {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (arg == "--header-ms") options.header_timeout = std::chrono::milliseconds(number());
    else if (arg == "--idle-ms") options.idle_timeout = std::chrono::milliseconds(number());
    else if (arg == "--stall-ms") options.body_stall = std::chrono::milliseconds(number());
    else if (arg == "--max-connections") options.max_connections = static_cast<std::size_t>(number());
    else if (arg == "--guard") {
      options.accept_head = [](const http::Request& head, http::ResponseWriter& w) {
        if (head.path != "/guarded" || head.header.get("Secret") == "s3") return true;
        http::write_error(w, "unauthorized", 401);
        return false;
      };
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  auto listener = http::Listener::listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  std::printf("port %u\n", listener->port());
  std::fflush(stdout);
  std::thread stopper([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    (void)listener->close();
  });
  options.stream_body = [](const http::Request& head) { return head.path.starts_with("/stream"); };
  auto served = http::Server::serve(*listener, [](http::Request& req, http::ResponseWriter& w) {
    if (req.body.empty() && !req.body_reader) {
      (void)w.write("ok");
      return;
    }
    auto n = req.read_body([](std::string_view) -> base::Result<void> { return {}; });
    if (!n) {
      http::write_error(w, n.error().text(), n.error().http_status() ? n.error().http_status() : 400);
      return;
    }
    (void)w.write(std::to_string(*n));
  }, options);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().text().c_str());
    std::_Exit(1);  // the stopper still waits on standard input
  }
  stopper.join();
  return 0;
}
