// The machine's folders that the drives and access directories live in. Every user of them
// takes them as an argument with no default, so that a test (which may well run as root) never
// makes or changes folders on the machine by leaving one out.
#pragma once

#include <string>

namespace storage {

struct HostPaths {
  std::string drives;               // mount paths are "<drives>/drive<n>"
  std::string dev;                  // device nodes are "<dev>/<device name>"
  std::string access_directories;   // one link per access directory
  // The program's own folder (its databases, log, bundles, and the two folders above): a place
  // only the VM's owner reaches through any drive, wherever it lies. Empty: there is none.
  std::string program;
};

}  // namespace storage
