#include "shell/desktop.h"
#include "shell/headless_desktop.h"

namespace shell {

// The windowed back end plugs in here: it is chosen when a display connection can be opened,
// and the headless one otherwise. Until it exists every machine gets the headless one.
base::Result<std::unique_ptr<Desktop>> make_desktop(Options options) {
  auto headless = HeadlessDesktop::create(std::move(options));
  if (!headless) return std::unexpected(headless.error());
  return std::unique_ptr<Desktop>(std::move(*headless));
}

}  // namespace shell
