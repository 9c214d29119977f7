// SPDX-License-Identifier: MIT
#ifndef SPINPIX_BATCH_PROGRESS_H_
#define SPINPIX_BATCH_PROGRESS_H_

#include <cstddef>
#include <string>

// The progress line of spinpix-batch on a terminal, without any control
// characters: "<done> of <total> done, <failed> failed, <rate> images/s,
// <m:ss> left". The rate and the time left are "-" until an image is done.
std::string ProgressLine(std::size_t done, std::size_t total,
                         std::size_t failed, double elapsed_seconds);

// The summary line at the end of a run, without its newline: "turned <n>
// of <total>; <failed> failed".
std::string SummaryLine(std::size_t turned, std::size_t total,
                        std::size_t failed);

// Writes all of `text` to `fd`, again after an interruption; gives up
// silently on any other error (a standard error no one reads any more).
void WriteAll(int fd, const std::string& text);

#endif  // SPINPIX_BATCH_PROGRESS_H_
