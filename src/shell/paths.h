// Where the program keeps its files on this machine.
#pragma once

#include <string>

#include "base/error.h"

namespace shell {

// The launcher's cache folder: the user's cache folder followed by "com.zandmark/Varnic Connect"
// ("Library/Caches" under the home folder on macOS; $XDG_CACHE_HOME, else ~/.cache, elsewhere).
std::string cache_directory();

// The home folder of the user who runs the program: $HOME when it is an absolute path, else
// the user's entry in the user database (an error when there is none; an empty text when it
// names no home).
base::Result<std::string> home_directory();

}  // namespace shell
