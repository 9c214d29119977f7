// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_CONVERSATION_H_
#define SPINPIX_READER_CONVERSATION_H_

#include <FreeImage.h>
#include <sys/types.h>

#include <cstdint>

#include "header_facts.h"
#include "output_relay.h"
#include "read_hooks.h"
#include "reader/budget.h"
#include "reader/protocol.h"
#include "reader/verdict.h"
#include "reader/waiting.h"

// The tool's side of one read, from the fork to the reader's answer: what
// it knows of the input, the reader's bounds and budget, the relay of what
// the reader prints, where the protocol stands, and what went wrong.
struct Conversation {
  pid_t pid = -1;
  int channel = -1;
  bool regular_file = false;  // the input's size bounds what it holds
  bool pixels_asked = true;   // the read is not header-only
  // What this side read itself of a regular file's header, before the
  // fork: the reader's format and claim must agree with it, and its bound
  // is the one that holds.
  HeaderFacts facts;
  ReadHooks hooks;
  // Bounds: processor time, the wall clock (which follows the processor
  // time unless the caller set it), memory.
  bool wall_follows_cpu = true;
  Deadline deadline;
  Budget budget;
  OutputRelay relay;
  // The protocol: the step, whether kLimited went out, and whether the
  // reader said it could not be confined (believed by TakeFrame only
  // before it could have been).
  ReaderStep step = ReaderStep::kStarted;
  bool limited_sent = false;
  bool said_unconfined = false;
  bool channel_ended = false;
  // The answer, and this side's early copy of the claimed pixels.
  FIBITMAP* bitmap = nullptr;
  FIBITMAP* early = nullptr;
  Faults faults;
};

// Reads the budget while the reader confines itself, limits the reader's
// address space to its share and lets it go on (kLimited). False, with
// the faults saying so, when the limit could not be set.
bool LimitReader(Conversation& read);

// Takes the reader's frames, each decoded for the step it comes at, until
// its answer, its end or a fault: the format lowers the processor-time
// bound (malformed unless it is the one this side's facts name), the claim
// sets the memory bound, from this side's facts where it has them (and is
// malformed when its coding or size disagree with them, refused when the
// file cannot hold it), raises the reader's limit from the header share to
// that bound, lets the reader go ahead and starts the early work, and a
// bitmap answer is rebuilt here.
void Converse(Conversation& read);

// After a bitmap answer: true once kReleased has come and nothing after
// it; otherwise the faults say what came instead.
bool TakeRelease(Conversation& read);

// After an answer of nothing: marks the answer malformed when the reader
// sends anything more before it closes the channel.
void TakeChannelEnd(Conversation& read);

// Whether the reader must be killed rather than waited for: this side
// could not limit it, its answer was wrong or refused, or it ran into a
// bound.
bool MustBeStopped(const Conversation& read);

#endif  // SPINPIX_READER_CONVERSATION_H_
