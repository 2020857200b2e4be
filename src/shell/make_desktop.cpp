#include "shell/desktop.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/headless_desktop.h"

namespace shell {

// A machine where a display can be opened gets the window; any other keeps running headless.
base::Result<std::unique_ptr<Desktop>> make_desktop(Options options) {
  if (GtkDesktop::display_available()) {
    auto windowed = GtkDesktop::create(std::move(options));
    if (!windowed) return std::unexpected(windowed.error());
    return std::unique_ptr<Desktop>(std::move(*windowed));
  }
  auto headless = HeadlessDesktop::create(std::move(options));
  if (!headless) return std::unexpected(headless.error());
  return std::unique_ptr<Desktop>(std::move(*headless));
}

bool windowed_desktop_available() { return GtkDesktop::display_available(); }

}  // namespace shell
