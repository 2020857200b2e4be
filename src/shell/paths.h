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

// Makes "<parent>/<n>" (mode 0700; the parent and the folders above it made as needed) with the
// lowest n from `from` at which nothing exists yet, and returns its path: a folder of its own
// for whoever asks, never one an earlier launch left with its content.
base::Result<std::string> new_numbered_folder(const std::string& parent, unsigned from = 0);

}  // namespace shell
