// SPDX-License-Identifier: MIT
#include "eager_binding.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Set on the new start: "set" when this program set LD_BIND_NOW, "kept"
// when it was there before.
constexpr char kMarker[] = "SPINPIX_EAGER_BINDING";

}  // namespace

void RestartWithEagerBinding(char** argv) {
  if (const char* marker = std::getenv(kMarker)) {
    if (std::strcmp(marker, "set") == 0) unsetenv("LD_BIND_NOW");
    unsetenv(kMarker);
    return;
  }
  const char* bind_now = std::getenv("LD_BIND_NOW");
  const bool was_set = bind_now != nullptr && bind_now[0] != '\0';
  if (setenv(kMarker, was_set ? "kept" : "set", 1) != 0) return;
  if (!was_set && setenv("LD_BIND_NOW", "1", 1) != 0) {
    unsetenv(kMarker);
    return;
  }
  execv("/proc/self/exe", argv);
  // Not started again: on as before.
  if (!was_set) unsetenv("LD_BIND_NOW");
  unsetenv(kMarker);
}
