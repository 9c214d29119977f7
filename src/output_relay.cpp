// SPDX-License-Identifier: MIT
#include "output_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The most text in one record; a longer write goes out as several.
constexpr size_t kLargestRecordText = 4096;
// What one receive takes; a longer (raw) packet is cut there, and only
// what is printed of it counts.
constexpr size_t kLargestPacket = size_t{64} << 10;

// A stdio stream of the reader that writes records.
struct RecordStream {
  int fd;
  unsigned char tag;
};

RecordStream g_record_streams[2];

ssize_t WriteRecords(void* cookie, const char* text, size_t size) {
  const auto& stream = *static_cast<const RecordStream*>(cookie);
  size_t done = 0;
  while (done < size) {
    const size_t part = std::min(size - done, kLargestRecordText);
    unsigned char tag = stream.tag;
    struct iovec parts[2] = {{&tag, 1}, {const_cast<char*>(text + done), part}};
    const ssize_t sent = writev(stream.fd, parts, 2);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    // A packet goes whole or not at all (and /dev/null takes all).
    done += part;
  }
  return static_cast<ssize_t>(size);
}

std::FILE* OpenRecordStream(RecordStream& stream) {
  const cookie_io_functions_t functions = {nullptr, WriteRecords, nullptr,
                                           nullptr};
  std::FILE* file = fopencookie(&stream, "w", functions);
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

void EndStream(OutputRelay& relay, int fd) {
  close(fd);
  if (relay.records == fd) relay.records = -1;
  if (relay.errors == fd) relay.errors = -1;
}

}  // namespace

bool SendStandardStreamsAsRecords(int fd) {
  g_record_streams[0] = {fd, kOutputRecord};
  g_record_streams[1] = {fd, kErrorRecord};
  std::FILE* output = OpenRecordStream(g_record_streams[0]);
  std::FILE* error = OpenRecordStream(g_record_streams[1]);
  if (output == nullptr || error == nullptr) {
    if (output != nullptr) std::fclose(output);
    if (error != nullptr) std::fclose(error);
    return false;
  }
  // The C library's standard streams are variables that may be assigned;
  // the old ones are left as they are (nothing is buffered in them).
  stdout = output;
  stderr = error;
  return true;
}

void AppendVetted(const char* bytes, size_t size, const char* typed,
                  std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  const size_t typed_size = typed != nullptr ? std::strlen(typed) : 0;
  out.reserve(out.size() + size);
  for (size_t i = 0; i < size; ++i) {
    if (typed_size != 0 && size - i >= typed_size &&
        std::memcmp(bytes + i, typed, typed_size) == 0) {
      out.append(typed, typed_size);
      i += typed_size - 1;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\n' || byte == '\t') {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

namespace {

// RelayRecords for one record; false once nothing more is waiting (or the
// stream has ended, or the cap is passed).
bool RelayRecord(OutputRelay& relay, int fd, short revents) {
  static char packet[kLargestPacket];
  const ssize_t got = recv(fd, packet, sizeof packet, MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) EndStream(relay, fd);
    return false;
  }
  // An empty packet, unless the other end has gone; counted as a byte, so
  // that a stream of them ends at the cap too.
  if (got == 0) {
    struct pollfd now = {fd, POLLIN, 0};
    if (poll(&now, 1, 0) < 0) now.revents = 0;
    if (((revents | now.revents) & (POLLHUP | POLLERR)) != 0) {
      EndStream(relay, fd);
      return false;
    }
    if (++relay.relayed > kReaderOutputCap) relay.over_cap = true;
    return !relay.over_cap;
  }
  // What was received of a longer packet: its first kLargestPacket bytes.
  const size_t length = std::min(static_cast<size_t>(got), sizeof packet);
  std::FILE* to = fd == relay.errors ? stderr : stdout;
  size_t start = 0;
  if (fd == relay.records && (packet[0] == static_cast<char>(kOutputRecord) ||
                              packet[0] == static_cast<char>(kErrorRecord))) {
    to = packet[0] == static_cast<char>(kErrorRecord) ? stderr : stdout;
    start = 1;
  }
  std::string vetted;
  AppendVetted(packet + start, length - start, relay.typed, vetted);
  // What is printed counts, and every packet at least a byte, so that a
  // stream of packets without text ends at the cap too.
  const uint64_t counted = std::max<uint64_t>(vetted.size(), 1);
  if (relay.over_cap || counted > kReaderOutputCap - relay.relayed) {
    relay.over_cap = true;
    return false;
  }
  relay.relayed += counted;
  std::fwrite(vetted.data(), 1, vetted.size(), to);
  std::fflush(to);
  return true;
}

}  // namespace

void RelayRecords(OutputRelay& relay, int fd, short revents) {
  while (RelayRecord(relay, fd, revents)) {
  }
}

void RelayWaiting(OutputRelay& relay) {
  while (relay.records >= 0 || relay.errors >= 0) {
    struct pollfd streams[2] = {{relay.records, POLLIN, 0},
                                {relay.errors, POLLIN, 0}};
    const int ready = poll(streams, 2, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    // The ordered stream first: what the C library writes past it comes
    // last, when the reader dies.
    for (const struct pollfd& stream : streams) {
      if (stream.fd >= 0 && stream.revents != 0) {
        RelayRecords(relay, stream.fd, stream.revents);
      }
    }
  }
}

void CloseRelay(OutputRelay& relay) {
  if (relay.records >= 0) close(relay.records);
  if (relay.errors >= 0) close(relay.errors);
  relay.records = -1;
  relay.errors = -1;
}
