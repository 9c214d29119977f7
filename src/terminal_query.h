// SPDX-License-Identifier: MIT
#ifndef SPINPIX_TERMINAL_QUERY_H_
#define SPINPIX_TERMINAL_QUERY_H_

#include <cstdint>

// The ioctl request TCGETS2, with which the C library (glibc 2.42 and later)
// asks for a descriptor's terminal settings, and so whether it is a
// terminal, in the kernel's termios2 layout; 0 on an architecture that has
// no such request (powerpc, whose TCGETS already carries the speeds). Kept
// apart from the C library's <termios.h>, whose struct termios the kernel's
// headers that define termios2 would define again.
uint32_t TerminalQuery2Request();

#endif  // SPINPIX_TERMINAL_QUERY_H_
