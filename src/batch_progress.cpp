// SPDX-License-Identifier: MIT
#include "batch_progress.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

// Formats the batch run's progress and summary texts and writes text to a descriptor in full. The
// time left assumes that the average rate since the start continues.
std::string ProgressLine(std::size_t done, std::size_t total,
                         std::size_t failed, double elapsed_seconds) {
  char rate[32] = "-";
  char left[32] = "-";
  if (done > 0 && elapsed_seconds > 0.0) {
    const double per_second = static_cast<double>(done) / elapsed_seconds;
    std::snprintf(rate, sizeof rate, "%.1f", per_second);
    // The added 0.5 makes the later truncation round to the nearest second: 10 of 25 done in 4 s
    // is 2.5 a second, so 6.5 becomes 6 and prints "0:06".
    const double remaining = static_cast<double>(total - done) / per_second +
                             0.5;
    // A rate of a few images a day still gives a finite count of seconds;
    // past a year the line says so rather than convert a huge double.
    if (std::isfinite(remaining) && remaining < 366.0 * 86400.0) {
      const auto seconds = static_cast<unsigned long>(remaining);
      std::snprintf(left, sizeof left, "%lu:%02lu", seconds / 60, seconds % 60);
    } else {
      std::snprintf(left, sizeof left, "%s", ">1 year");
    }
  }
  char line[160];
  std::snprintf(line, sizeof line,
                "%zu of %zu done, %zu failed, %s images/s, %s left", done,
                total, failed, rate, left);
  return line;
}

std::string SummaryLine(std::size_t turned, std::size_t total,
                        std::size_t failed) {
  char line[96];
  std::snprintf(line, sizeof line, "turned %zu of %zu; %zu failed", turned,
                total, failed);
  return line;
}

void WriteAll(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t wrote = write(fd, text.data() + at, text.size() - at);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the text; the next pass continues behind it.
    at += static_cast<std::size_t>(wrote);
  }
}
