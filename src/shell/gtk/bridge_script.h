// The page side of the window's bridge, injected into the top frame before any script of the
// page runs. It defines one frozen object, `window.varnic`:
//
//   varnic.<Method>(...args)  -> Promise   every bound method by name; resolves with the
//                                          method's JSON result, rejects with its error text
//   varnic.call(name, ...args) -> Promise  the same, by a name given at run time
//   varnic.on(name, fn) -> unsubscribe     fn(data) for every event the program emits
//   varnic.off(name, fn)
//   varnic.emit(name, data)                an event for the program's listeners
//   varnic.chosenFile(file) -> Promise     the one-time token of a File the user picked in the
//                                          window's chooser, or null; a request of the page
//                                          whose "Varnic-Chosen-File" header names it gets the
//                                          file as its body, read by the program
//
// An event named kBroadcastEvent is also posted, as its data's "message", on the page's own
// BroadcastChannel of its data's "channel".
//
// Every message carries the launch's random token, which only this script knows: a frame of
// another origin can reach the message handler but cannot speak for the page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "varnic";

std::string bridge_script(std::string_view token, const std::vector<std::string>& method_names);

// The JavaScript statement that hands an event to the page's listeners; `data_json` must be
// JSON text.
std::string bridge_delivery(std::string_view name, std::string_view data_json);

}  // namespace shell
