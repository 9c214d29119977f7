// SPDX-License-Identifier: MIT
#include "terminal_query.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// Settles the terminal query's request number at compile time, from kernel headers alone.
uint32_t TerminalQuery2Request() {
#if defined(TCGETS2)
  return static_cast<uint32_t>(TCGETS2);
#else
  return 0;
#endif
}
