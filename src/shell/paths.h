// Where the program keeps its files on this machine.
#pragma once

#include <string>

namespace shell {

// The launcher's cache folder: the user's cache folder followed by "com.zandmark/Varnic Connect"
// ("Library/Caches" under the home folder on macOS; $XDG_CACHE_HOME, else ~/.cache, elsewhere).
std::string cache_directory();

}  // namespace shell
