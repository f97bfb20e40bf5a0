// What the host tells about itself and the process: the OS description,
// the whole environment, and opening a document or URL with the desktop's
// chosen program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::platform {

// The OS description behind os-info.
struct OsInfo {
  std::string name;     // the distribution's pretty name, else "Linux"
  std::string arch;     // x86-64, x86-32, ARM64, ARM, IA-64 or Unknown
  uint8_t version[3];   // the first three numbers of the kernel release
  int32_t build;        // the number after them, else 0
};
OsInfo os_info();

// The pieces of os_info, from the texts the OS gives.
// PRETTY_NAME of an os-release file (quotes and escapes removed), or
// "Linux" when it has none.
std::string os_name_from_release(std::string_view os_release);
// The architecture word for a machine name (uname -m).
const char* arch_word(std::string_view machine);
// The first three numbers of a kernel release (each at most 255) and the
// fourth one (at most 2147483647) or 0.
void kernel_version(std::string_view release, uint8_t version[3], int32_t* build);

// Every "name=value" entry of the environment, split at the first "="
// that is not the entry's first character (an entry without one gets an
// empty value).
std::vector<std::pair<std::string, std::string>> environment();
bool remove_env(const char* name);

// Hands [target] (a URL or a local path) to xdg-open as its one argument,
// started directly (no shell); a thread of its own reaps it, so the caller
// does not wait. Answers false when it could not be started.
bool open_with_desktop(const char* target);

}  // namespace kiv::platform
