#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/desktop.h"
#include "shell/headless_desktop.h"

namespace shell {

namespace {

using MakeWindowed = void (*)(Options*, base::Result<std::unique_ptr<Desktop>>*);

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The windowed back end lives in a module beside the executable, so that a program that never
// opens a window never loads GTK, WebKit and the libraries they need (most of its start-up
// time and mapped memory otherwise). The module takes the program's own symbols.
base::Result<MakeWindowed> load_windowed() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("cannot find the program's folder: " + ec.message());
  std::string module = (self.parent_path() / "varnic-shell-gtk.so").string();
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::fail("cannot load the window module: " + std::string(why != nullptr ? why : module));
  }
  auto make = reinterpret_cast<MakeWindowed>(::dlsym(handle, "varnic_make_gtk_desktop"));
  if (make == nullptr) return base::fail("the window module " + module + " has no entry point");
  return make;  // the module stays loaded for the life of the process
}

}  // namespace

// A machine where a display can be opened gets the window; any other keeps running headless.
base::Result<std::unique_ptr<Desktop>> make_desktop(Options options) {
  if (has_display()) {
    auto make = load_windowed();
    if (!make) return std::unexpected(make.error());
    base::Result<std::unique_ptr<Desktop>> windowed = std::unique_ptr<Desktop>();
    (*make)(&options, &windowed);
    if (!windowed || *windowed != nullptr) return windowed;
  }
  auto headless = HeadlessDesktop::create(std::move(options));
  if (!headless) return std::unexpected(headless.error());
  return std::unique_ptr<Desktop>(std::move(*headless));
}

bool windowed_desktop_available() { return has_display(); }

}  // namespace shell
