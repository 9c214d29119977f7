// SPDX-License-Identifier: MIT
// What the relay counts against the cap, without a reader: what it prints,
// and at least a byte for every packet.
#include "output_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct CountCase {
  const char* name;
  std::vector<std::string> packets;
  const char* printed;
  uint64_t counted;
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

const std::string kTag(1, static_cast<char>(kOutputRecord));

class RelayCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(RelayCountTest, CountsWhatItPrints) {
  const CountCase& c = GetParam();
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  for (const std::string& packet : c.packets) {
    ASSERT_EQ(send(ends[1], packet.data(), packet.size(), 0),
              static_cast<ssize_t>(packet.size()));
  }
  OutputRelay relay;
  relay.records = ends[0];
  const std::string printed = CaptureOutput(
      1, [&] { RelayRecords(relay, relay.records, POLLIN); });
  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(relay.relayed, c.counted);
  EXPECT_FALSE(relay.over_cap);
  close(ends[1]);
  CloseRelay(relay);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, RelayCountTest,
    ::testing::Values(
        CountCase{"text", {kTag + "ab\n"}, "ab\n", 3},
        CountCase{"tags_alone", {kTag, kTag, kTag}, "", 3},
        CountCase{"escapes_as_printed", {kTag + "\x1b\x1b"}, "\\x1b\\x1b", 8},
        CountCase{"raw", {"xyz"}, "xyz", 3},
        CountCase{"raw_control", {"\x9b"}, "\\x9b", 4}),
    [](const ::testing::TestParamInfo<CountCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
