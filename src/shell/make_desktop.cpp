#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fs.h"
#include "base/shared_library.h"
#include "shell/desktop.h"
#include "shell/headless_desktop.h"
#include "shell/unix_socket.h"

// The windowed back end's module, built with the program and linked into its executable (see
// app/CMakeLists.txt); absent from programs that link the shell without it.
extern "C" {
extern const char varnic_window_module_start[] __attribute__((weak));
extern const char varnic_window_module_end[] __attribute__((weak));
}

namespace shell {

namespace {

using MakeWindowed = void (*)(Options*, base::Result<std::unique_ptr<Desktop>>*);
using DisplayAvailable = bool (*)();

struct Windowed {
  MakeWindowed make = nullptr;
  DisplayAvailable display_available = nullptr;
};

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The windowed back end is a module, so that a program that never opens a window never loads
// GTK, WebKit and the libraries they need (most of its start-up time and mapped memory
// otherwise). It travels inside the executable and is loaded from memory: a copy of the
// executable alone (the one a self-update writes into the cache folder, say) opens its window
// with the module it was built with. The module takes the program's own symbols.
base::Result<Windowed> load_module() {
  if (varnic_window_module_start == nullptr || varnic_window_module_end == nullptr) {
    return base::fail("this program was built without its window module");
  }
  UniqueFd fd(::memfd_create("varnic-shell-gtk.so", MFD_CLOEXEC));
  if (!fd.valid()) return base::fail(std::string("cannot hold the window module: ") + std::strerror(errno));
  const std::string_view module(varnic_window_module_start,
                                static_cast<std::size_t>(varnic_window_module_end - varnic_window_module_start));
  if (auto written = base::write_all(fd.get(), module); !written) {
    return base::fail("cannot hold the window module: " + written.error().text());
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  auto loaded = base::load_library(path, "the window module");
  if (!loaded) return base::fail(loaded.error());
  void* handle = *loaded;
  Windowed w;
  w.make = reinterpret_cast<MakeWindowed>(::dlsym(handle, "varnic_make_gtk_desktop"));
  w.display_available = reinterpret_cast<DisplayAvailable>(::dlsym(handle, "varnic_gtk_display_available"));
  if (w.make == nullptr || w.display_available == nullptr) {
    return base::fail("the window module lacks its entry points");
  }
  return w;  // the module stays loaded for the life of the process
}

// Loaded once, on the first call that finds a display.
const base::Result<Windowed>& load_windowed() {
  static const base::Result<Windowed> loaded = load_module();
  return loaded;
}

// The user started a program that should have opened a window; standard error says why it did
// not (the log file may be where nobody looks).
void say_running_headless(const std::string& why) {
  std::fprintf(stderr, "Varnic Connect cannot open its window (%s) and runs without it: open the URL it prints in a browser\n",
               why.c_str());
  std::fflush(stderr);
}

}  // namespace

// A machine where a display can be opened gets the window; any other keeps running headless.
base::Result<std::unique_ptr<Desktop>> make_desktop(Options options) {
  if (has_display()) {
    const auto& module = load_windowed();
    if (!module) {
      say_running_headless(module.error().text());
    } else if (!module->display_available()) {
      say_running_headless("the display cannot be opened");
    } else {
      base::Result<std::unique_ptr<Desktop>> windowed = std::unique_ptr<Desktop>();
      Options kept = options;
      module->make(&kept, &windowed);
      if (windowed && *windowed != nullptr) return windowed;
      say_running_headless(windowed ? "the display cannot be opened" : windowed.error().text());
    }
  }
  auto headless = HeadlessDesktop::create(std::move(options));
  if (!headless) return std::unexpected(headless.error());
  return std::unique_ptr<Desktop>(std::move(*headless));
}

bool windowed_desktop_available() {
  if (!has_display()) return false;
  const auto& module = load_windowed();
  return module && module->display_available();
}

}  // namespace shell
