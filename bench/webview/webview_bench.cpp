// A 16 MiB reply through the window-event connection to a listener that takes the event's text
// (MessagePack, base64 without padding, the JSON envelope, the emit), against the `base64 -w0` command over
// the same bytes, in one run. Each runs once before the clock starts, since a first round takes all
// its buffers fresh from the system (on this kind of virtual machine a page's first touch costs
// more than base64 of it), and the figures are those of a program that has served many; each
// runs long enough for several rounds whatever the machine's load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "shell/desktop.h"
#include "vmcontrol/users/records.h"
#include "vmserver/webview/connection.h"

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

void BM_WebviewReply(benchmark::State& state) {
  SinkDesktop desktop;
  auto conn = vmserver::WebviewConnection::create(nullptr, std::make_shared<vmcontrol::Session>(), nullptr);
  auto cancel = conn->serve(desktop);
  vmcontrol::Reply reply;
  reply.request_id = 1;
  reply.payload = payload();
  if (auto sent = conn->enqueue_reply_and_wait(reply); !sent) state.SkipWithError(sent.error().text().c_str());
  for (auto _ : state) {
    if (auto sent = conn->enqueue_reply_and_wait(reply); !sent) state.SkipWithError(sent.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  cancel();
}
BENCHMARK(BM_WebviewReply)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Base64Command(benchmark::State& state) {
  const auto file = std::filesystem::temp_directory_path() / "varnic-webview-bench.bin";
  {
    auto bytes = payload();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  base::RunOptions opts;
  opts.capture_stdout = true;
  if (auto r = base::run({"base64", "-w0", file.string()}, opts); !r || r->stdout_text.empty()) {
    state.SkipWithError("base64 failed");
  }
  for (auto _ : state) {
    auto r = base::run({"base64", "-w0", file.string()}, opts);
    if (!r || r->stdout_text.empty()) state.SkipWithError("base64 failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::filesystem::remove(file);
}
BENCHMARK(BM_Base64Command)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
