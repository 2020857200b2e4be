// A 16 MiB reply through the window-event connection to a listener that takes the event's text
// (MessagePack, base64 without padding, the JSON envelope, the emit), in alternated rounds beside
//  - "minimal": a loop doing only the work no implementation can skip, with none of our code:
//    the payload copied once into a fresh record buffer behind its MessagePack head, that buffer
//    encoded by OpenSSL's EVP_EncodeBlock into a fresh string between the same envelope's head
//    and tail, and the text copied to the listener;
//  - "base64 -w0": the command over the same bytes in a file, its output read back (the earlier
//    reference: a process start and a pipe besides the encoding).
// Every way runs once before the rounds, since a first run takes all its buffers fresh from the
// system (on this kind of virtual machine a page's first touch costs more than base64 of it).
// Each figure is the mean time of one reply over a round's replies.
//
//   webview_bench [rounds = 5] [replies per round = 16]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "rounds.h"
#include "shell/desktop.h"
#include "vmcontrol/wire/user_records.h"
#include "vmserver/webview/webview_connection.h"

namespace {

constexpr std::size_t kSize = std::size_t{16} << 20;

base::Bytes payload() {
  base::Bytes b(kSize);
  std::uint32_t x = 2463534242u;
  for (auto& byte : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return b;
}

// A window whose page keeps the last event it got, and nothing else.
class SinkDesktop final : public shell::Desktop {
 public:
  std::string last;

  base::Result<shell::RunEnd> run() override { return shell::RunEnd::quit; }
  void quit() override {}
  void set_title(std::string_view) override {}
  void set_position(shell::Position) override {}
  shell::Position position() override { return {}; }
  void set_size(shell::Size) override {}
  shell::Size size() override { return {}; }
  void centre() override {}
  void show() override {}
  void hide() override {}
  void minimise() override {}
  void unminimise() override {}
  void set_always_on_top(bool) override {}
  void reload() override {}
  void navigate(std::string_view) override {}
  base::Result<std::string> message_dialog(const shell::MessageDialog&) override { return std::string(); }
  base::Result<std::string> save_dialog(const shell::SaveDialog&) override { return std::string(); }
  base::Result<std::string> clipboard_text() override { return std::string(); }
  base::Result<void> set_clipboard_text(std::string_view) override { return {}; }
  base::Result<void> open_url(std::string_view) override { return {}; }
  base::Result<void> open_file(const std::filesystem::path&) override { return {}; }
  void emit(std::string_view, std::string_view data_json) override { last.assign(data_json); }
  shell::EventSubscription on_event(std::string, shell::EventListener) override { return 1; }
  void off_event(shell::EventSubscription) override {}
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "webview_bench: %s\n", why.c_str());
  std::exit(1);
}

// Milliseconds per call of `once`, over `n` calls.
double ms_each(int n, const std::function<void()>& once) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) once();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
}

// The irreducible work of one reply event, as a program with none of our code would do it.
void minimal_reply(const base::Bytes& payload, SinkDesktop& sink) {
  // A MessagePack map {requestId: 1, payload: bin32} in front of the bytes.
  static constexpr std::uint8_t head[] = {0x82, 0xa9, 'r', 'e', 'q', 'u', 'e', 's', 't', 'I', 'd', 0x01,
                                          0xa7, 'p', 'a', 'y', 'l', 'o', 'a', 'd', 0xc6};
  std::vector<std::uint8_t> record(sizeof head + 4 + payload.size());
  std::memcpy(record.data(), head, sizeof head);
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  std::memcpy(record.data() + sizeof head, be, 4);
  std::memcpy(record.data() + sizeof head + 4, payload.data(), payload.size());
  constexpr std::string_view envelope_head = R"({"payload":")";
  constexpr std::string_view envelope_tail = R"(","protocol":1})";
  std::string json(envelope_head.size() + (record.size() + 2) / 3 * 4 + 1 + envelope_tail.size(), '\0');
  std::memcpy(json.data(), envelope_head.data(), envelope_head.size());
  int encoded = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(json.data() + envelope_head.size()), record.data(),
                                static_cast<int>(record.size()));
  std::size_t end = envelope_head.size() + static_cast<std::size_t>(encoded);
  while (json[end - 1] == '=') --end;  // unpadded, as the window's event carries it
  std::memcpy(json.data() + end, envelope_tail.data(), envelope_tail.size());
  json.resize(end + envelope_tail.size());
  sink.emit("reply", json);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int replies = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
  const base::Bytes bytes = payload();

  SinkDesktop desktop;
  auto conn = vmserver::WebviewConnection::create(nullptr, std::make_shared<vmcontrol::Session>(), nullptr);
  auto cancel = conn->serve(desktop);
  vmcontrol::Reply reply;
  reply.request_id = 1;
  reply.payload = bytes;
  auto ours = [&] {
    if (auto sent = conn->enqueue_reply_and_wait(reply); !sent) die(sent.error().text());
  };

  SinkDesktop minimal_sink;
  auto minimal = [&] { minimal_reply(bytes, minimal_sink); };

  const auto file = std::filesystem::temp_directory_path() / ("varnic-webview-bench-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  base::RunOptions opts;
  opts.capture_stdout = true;
  auto command = [&] {
    auto r = base::run({"base64", "-w0", file.string()}, opts);
    if (!r || r->stdout_text.size() < kSize) die("base64 -w0 failed");
  };

  ours();
  minimal();
  command();
  // The same text but for the record's few fields beside the payload.
  const auto longer = std::max(desktop.last.size(), minimal_sink.last.size());
  if (longer - std::min(desktop.last.size(), minimal_sink.last.size()) > 64) {
    die("the two events differ in size: " + std::to_string(desktop.last.size()) + " and " +
        std::to_string(minimal_sink.last.size()));
  }

  std::printf("16 MiB reply to a window listener, %d alternated rounds of %d replies; %s\n", rounds, replies,
              bench::load_text().c_str());
  bench::Rounds r({{"ours", [&] { return ms_each(replies, ours); }},
                   {"minimal", [&] { return ms_each(replies, minimal); }},
                   {"base64 -w0", [&] { return ms_each(replies, command); }}});
  r.run(rounds);
  cancel();
  std::filesystem::remove(file);

  auto mbps = [](const std::vector<double>& ms) {
    std::vector<double> out;
    for (double m : ms) out.push_back(static_cast<double>(kSize) / (m / 1e3) / 1e6);
    return out;
  };
  for (const char* name : {"ours", "minimal", "base64 -w0"}) {
    std::printf("  %-11s ms per reply %s   MB/s %s\n", name, bench::spread(r.figures[name], "%.1f").c_str(),
                bench::spread(mbps(r.figures[name]), "%.0f").c_str());
  }
  const auto vs_minimal = r.ratios("ours", "minimal");
  const auto vs_command = r.ratios("ours", "base64 -w0");
  std::printf("  ours / minimal     %sx its time (target 2.00 at the median): %s\n",
              bench::spread(vs_minimal, "%.2f").c_str(), bench::median(vs_minimal) <= 2.0 ? "met" : "MISSED");
  std::printf("  ours / base64 -w0  %sx its time\n", bench::spread(vs_command, "%.2f").c_str());
  std::printf("  %s\n", r.load_line().c_str());
  return 0;
}
