// SPDX-License-Identifier: MIT
#ifndef SPINPIX_OUTPUT_GUARD_H_
#define SPINPIX_OUTPUT_GUARD_H_

// Keeps an interrupted write from leaving a partial output file behind.
//
// Between StartOutputGuard and StopOutputGuard, SIGINT, SIGTERM and SIGHUP
// remove the file at `path` and then end the process by that same signal, as
// the default action would, so that the parent sees the usual death by
// signal. The file is removed only when it is a regular file that the guarded
// write itself created or truncated: `path` is looked at (lstat, without
// following a link) before the write, and nothing is removed when it then
// named a symbolic link or anything but a regular file, nor when a regular
// file there has been replaced by another by the time the signal arrives.
// A signal that is ignored when the guard starts stays ignored, and
// everything else about the signals is left as it was.
//
// The guard assumes that nothing else writes `path` meanwhile: a regular file
// that appears where there was none is taken to be the guarded write's.

// Records what `path` names now and installs the three signal handlers.
// `path` must stay valid, unchanged, until StopOutputGuard returns. Prints
// nothing; at most one guard is active at a time.
void StartOutputGuard(const char* path);

// Puts back the dispositions that StartOutputGuard found. From its return
// on, the three signals act as they did before the guard.
void StopOutputGuard();

// Ends the process by `signal_number` with that signal's default action, as
// if it had never been handled, from inside its handler or anywhere else;
// async-signal-safe. Never returns.
[[noreturn]] void DieBySignal(int signal_number);

#endif  // SPINPIX_OUTPUT_GUARD_H_
