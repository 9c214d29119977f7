// SPDX-License-Identifier: MIT
#ifndef SPINPIX_OUTPUT_RELAY_H_
#define SPINPIX_OUTPUT_RELAY_H_

#include <cstddef>
#include <cstdint>
#include <string>

// What the confined reader prints never reaches a terminal or a file of the
// tool's directly. Its standard output and error are packet sockets to the
// tool, which writes what arrives on them to its own standard output and
// error, with every byte a terminal could act on made visible, and stops a
// reader that prints more than a bound.
//
// The reader's standard output carries records, one per write: [tag][text],
// the tag saying which of the reader's streams the text was written to, so
// that the tool writes both in the order the reader wrote them. A record
// that starts with neither tag is a raw write to the reader's standard
// output, made past its stdio stream. Its standard error carries only raw
// writes past stdio (the C library's fatal messages).
constexpr unsigned char kOutputRecord = 1;
constexpr unsigned char kErrorRecord = 2;

// The most a reader may print, in all: well over a hundred times the most
// that a reader of any file is seen to print (a few kilobytes of a
// damaged TIFF's diagnostics).
constexpr uint64_t kReaderOutputCap = uint64_t{1} << 20;

// In the reader, before it is confined: makes `stdout` and `stderr`
// unbuffered streams whose every write goes out as records on descriptor
// `fd` (its standard output). False, with the streams as they were, when
// they cannot be made.
bool SendStandardStreamsAsRecords(int fd);

// Appends `bytes` to `out` as the tool writes them: printable ASCII,
// newline and tab as they are, every other byte (a C0 control, DEL, any
// byte from 0x80) as the four characters \xHH, in lowercase hex. Where
// `typed` (when not null or empty) stands whole, it stays as it is: the
// input's path, which the messages quote and the tool prints as typed in
// its own lines too.
void AppendVetted(const char* bytes, size_t size, const char* typed,
                  std::string& out);

// The tool's ends of the reader's two streams, and what came through them.
struct OutputRelay {
  int records = -1;  // the reader's standard output (-1 once it has ended)
  int errors = -1;   // the reader's standard error (-1 once it has ended)
  const char* typed = nullptr;  // the input's path, as AppendVetted takes it
  uint64_t relayed = 0;   // bytes printed, every packet counting at least one
  bool over_cap = false;  // more than kReaderOutputCap: stop the reader
};

// Receives the records waiting on `fd`, which poll found ready with
// `revents`, and writes their text vetted to the tool's standard output or
// error. Once the stream has ended, closes `fd` and marks it ended in
// `relay`. Each packet counts against the cap what it prints (vetted, so
// that an escaped byte counts four), and at least one byte; a packet that
// would take the count past the cap is not printed: sets `over_cap`, and
// nothing more is written. Never
// waits. Taking all that waits on the ordered stream before the other
// keeps the C library's last words after what the reader printed before.
void RelayRecords(OutputRelay& relay, int fd, short revents);

// Relays whatever is waiting on both streams, without waiting for more.
void RelayWaiting(OutputRelay& relay);

// Closes what is left of the relay's streams.
void CloseRelay(OutputRelay& relay);

#endif  // SPINPIX_OUTPUT_RELAY_H_
