// SPDX-License-Identifier: MIT
#ifndef SPINPIX_EAGER_BINDING_H_
#define SPINPIX_EAGER_BINDING_H_

// A process that forks many children from one loaded image library pays in
// every child for the library's calls that the parent never made: with lazy
// binding, each child resolves them again (the dynamic loader's symbol
// lookups and the copy-on-write of the pages they patch). Resolved at load
// time instead, every child inherits them resolved.

// Unless this process was started that way already, starts its own program
// (/proc/self/exe) again with `argv` and every symbol of every library bound
// at load time (LD_BIND_NOW). Returns only when it was started that way
// (after taking LD_BIND_NOW out of the environment again, unless it was
// there before, so that the programs this one starts do not inherit it), or
// when the new start fails, and the process goes on as it is.
void RestartWithEagerBinding(char** argv);

#endif  // SPINPIX_EAGER_BINDING_H_
