// The parts of the library's routines that have their own tests.
#pragma once

#include <string>

namespace kiv::routines {

// Reads an environment variable: its value, or null when it is unset.
using EnvLookup = const char* (*)(const char* name);

// The user's settings folder, where the cache and the console settings
// live: $XDG_CONFIG_HOME when it is an absolute path (a relative or empty
// one is ignored), else $HOME/.config when HOME is set and not empty, else
// the empty text (no folder known). Separators are joined without
// doubling.
std::string settings_folder(EnvLookup lookup);

}  // namespace kiv::routines
