// SPDX-License-Identifier: MIT
#include "read_bounds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file_coding.h"
#include "header_facts.h"
#include "test_support.h"

namespace {

struct CpuCase {
  FREE_IMAGE_FORMAT format;
  uint64_t file_bytes;
  uint64_t seconds;
};

// The cases fix both a base and a rate. BMP goes from 3 seconds at no bytes to 5 at one MiB, and
// half a MiB of XBM adds one second. The large PNG is just short of 37 MiB: at two seconds a MiB
// that comes to 73.99, and 73 is expected, so the fraction is dropped.
TEST(ReadCpuSecondsTest, BasePlusAllowancePerMebibyte) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const CpuCase cases[] = {
      {FIF_BMP, 0, 3},         {FIF_BMP, kMiB, 5},
      {FIF_XBM, kMiB / 2, 4},  {FIF_EXR, 8, 3},
      {FIF_EXR, 3 * kMiB, 63}, {FIF_JPEG, kMiB / 4, 8},
      {FIF_PNG, 0, 12},        {FIF_PNG, 38795021, 12 + 73},
      {FIF_J2K, 1024, 15},     {FIF_JP2, 10 * kMiB, 55},
      {FIF_RAW, 0, 15},        {FIF_UNKNOWN, kMiB, 19},
  };
  for (const CpuCase& c : cases) {
    EXPECT_EQ(ReadCpuSeconds(c.format, c.file_bytes), c.seconds)
        << FreeImage_GetFormatFromFIF(c.format) << " " << c.file_bytes;
  }
}

TEST(ReadCpuSecondsTest, BeforeTheFormatTheLargest) {
  // The slowest format can change with the size, as a high rate overtakes a high base: RAW is
  // given 15 seconds at no bytes, while EXR starts near 3 and reaches 63 at 3 MiB. Hence several
  // sizes, from nothing to 1 TiB.
  for (const uint64_t bytes : {uint64_t{0}, uint64_t{1} << 20,
                               uint64_t{37} << 20, uint64_t{1} << 40}) {
    uint64_t largest = 0;
    // FIF_UNKNOWN is -1, so starting there takes in the unknown format as well as the library's
    // own list from 0 up.
    for (int format = FIF_UNKNOWN; format < FreeImage_GetFIFCount(); ++format) {
      largest = std::max(
          largest,
          ReadCpuSeconds(static_cast<FREE_IMAGE_FORMAT>(format), bytes));
    }
    EXPECT_EQ(LargestReadCpuSeconds(bytes), largest) << bytes;
  }
  // Never wraps.
  EXPECT_GE(LargestReadCpuSeconds(UINT64_MAX),
            LargestReadCpuSeconds(uint64_t{1} << 40));
}

// MemAvailable as /proc/meminfo gives it, read here without the tool's code.
uint64_t MemAvailableFromProc() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string name;
    uint64_t kib = 0;
    // The name is read with its colon, as extraction stops at blanks. A line whose second field is
    // no number fails the extraction and is passed over. The kernel's kB are units of 1024 bytes.
    if (fields >> name >> kib && name == "MemAvailable:") return kib * 1024;
  }
  // Zero stands for a missing line, and the test below stops on it instead of comparing with it.
  return 0;
}

TEST(AvailableMemoryTest, IsWhatTheKernelSays) {
  // Reading once before and once after the tool's own call brackets its figure, so a change in
  // between widens the accepted range instead of failing the test.
  const uint64_t before = MemAvailableFromProc();
  const uint64_t available = AvailableMemoryBytes();
  const uint64_t after = MemAvailableFromProc();
  ASSERT_GT(before, 0u);
  // Other processes come and go: within 256 MiB of both readings, which a
  // 32-bit size_t saturates at SIZE_MAX.
  const uint64_t slack = uint64_t{256} << 20;
  EXPECT_LE(available, std::max(before, after) + slack);
  // The slack is added on this side because taking it from the other could wrap below zero in
  // unsigned arithmetic on a machine with little free memory.
  EXPECT_GE(available + slack,
            std::min<uint64_t>(std::min(before, after), SIZE_MAX));
  EXPECT_TRUE(FitsInAvailableMemory(4096));
  // Doubling is tried only where the product still fits in size_t. Otherwise it would wrap to a
  // small size that might well fit.
  if (available <= SIZE_MAX / 2) {
    EXPECT_FALSE(FitsInAvailableMemory(static_cast<size_t>(available) * 2));
  }
}

// ---------------------------------------------------------------------------
// The memory budget on trees of files laid out as /proc and the cgroup file
// systems lay them out, made in a temporary directory: "proc/..." for the
// process's files, and the mount points of the trees' mountinfo below the
// directory itself.

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

using Files = std::vector<std::pair<std::string, std::string>>;

// One tree of files and the budget expected from it. Paths are relative to the temporary
// directory, and a budget of SIZE_MAX means that nothing in the tree sets a limit.
struct BudgetCase {
  const char* name;
  Files files;
  uint64_t budget;
};

void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.name; }

std::string Bytes(uint64_t bytes) { return std::to_string(bytes) + "\n"; }

// The figure is written in whole KiB, so `bytes` should be a multiple of 1024 or the budget read
// back comes out smaller. The neighbouring lines hold other amounts, so taking the wrong line
// gives a wrong budget.
std::pair<std::string, std::string> MemAvailable(uint64_t bytes) {
  return {"proc/meminfo",
          "MemTotal:       25000000 kB\n"
          "MemFree:        20000000 kB\n"
          "MemAvailable:   " +
              std::to_string(bytes / 1024) +
              " kB\nBuffers:          1000 kB\n"};
}

// Each line reads id:controllers:path. Version 1 names its controllers, as in "4:memory:/box",
// while version 2 has the id 0 and an empty list, as in "0::/box".
std::pair<std::string, std::string> Memberships(const std::string& lines) {
  return {"proc/self/cgroup", lines};
}

// In a mount line the fourth field is the directory of the file system that is mounted and the
// fifth is where it appears. The type and its options follow the lone dash. In the container case
// the fourth field, /docker/0123abcd, must come off the membership path, which leaves the mount
// point itself with 512 - 12 = 500 MiB, not the 8 MiB in the decoy below it.
std::pair<std::string, std::string> Mounts(const std::string& lines) {
  return {"proc/self/mountinfo", lines};
}

// Mount lines as a Debian 12 host, a hybrid host and a container show them.
const char kRootMount[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
const char kV2Mount[] =
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - "
    "cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n";
// The option "memory" after the dash is what marks this hierarchy as the one with the memory
// files.
const char kV1MemoryMount[] =
    "40 36 0:36 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime "
    "shared:15 - cgroup cgroup rw,memory\n";
// This hierarchy lacks the memory option. In "no_memory_controller" a 10 MiB limit file lies under
// it and must be ignored, so the budget stays at 8 GiB.
const char kV1CpuMount[] =
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:12 - cgroup "
    "cgroup rw,cpu,cpuacct\n";
// On a hybrid host version 2 is mounted beside version 1 and may have no memory files. The budget
// must then come from the version 1 side: 100 - 10 = 90 MiB in the hybrid case.
const char kUnifiedMount[] =
    "46 36 0:42 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime "
    "shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";

// A v2 cgroup's limit and usage files.
Files V2Level(const std::string& dir, const std::string& max,
              uint64_t current) {
  // The limit is passed as text, not as a number, so that a case can write "max" for no limit, or
  // something malformed. The usage is a plain number of bytes.
  return {{dir + "/memory.max", max},
          {dir + "/memory.current", Bytes(current)}};
}

// Version 1 has no word for an absent limit and shows a huge number instead, 2^63 - 4096, so a
// number is enough here.
Files V1Level(const std::string& dir, uint64_t limit, uint64_t usage) {
  return {{dir + "/memory.limit_in_bytes", Bytes(limit)},
          {dir + "/memory.usage_in_bytes", Bytes(usage)}};
}

// The order of the parts matters, as the files are written in this order and a later one with the
// same path replaces the earlier. The malformed case relies on it to swap the usage "0" of one
// level for "12 34".
Files Join(std::initializer_list<Files> parts) {
  Files all;
  for (const Files& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What cgroup v1 reads as no limit: the largest page count in bytes.
constexpr uint64_t kV1NoLimit = 9223372036854771712u;

// These strings are built at run time, in the order of their definitions, so they must stay above
// the table that uses them. kSlice is the parent of kService, which gives the nested cases two
// levels.
const std::string kService = "sys/fs/cgroup/system.slice/batch.service";
const std::string kSlice = "sys/fs/cgroup/system.slice";
const std::string kV1Box = "sys/fs/cgroup/memory/box";

// The expected budget is the smallest of MemAvailable and of limit minus usage at each level up to
// the mount point. In the nested case the service has 1024 - 100 = 924 MiB left but its parent
// only 256 - 200 = 56, so 56 holds. Inactive file cache is added back: 512 - 510 + 400 = 402 MiB,
// with the 100 MiB of active file cache left out. Version 1 takes the total_ line instead: 200 -
// 150 + 100 = 150. Usage above the limit gives 0, not a wrapped number.
const BudgetCase kBudgetCases[] = {
    {"mem_available_alone", {MemAvailable(8 * kGiB)}, 8 * kGiB},
    {"nothing_readable", {}, SIZE_MAX},
    {"v1_limit",
     Join({{MemAvailable(8 * kGiB), Memberships("4:memory:/box\n0::/\n"),
            Mounts(std::string(kRootMount) + kV1MemoryMount)},
           V1Level(kV1Box, 200 * kMiB, 50 * kMiB),
           V1Level("sys/fs/cgroup/memory", kV1NoLimit, 3 * kGiB)}),
     150 * kMiB},
    {"v1_no_limit",
     Join({{MemAvailable(8 * kGiB), Memberships("4:memory:/box\n"),
            Mounts(kV1MemoryMount)},
           V1Level(kV1Box, kV1NoLimit, 50 * kMiB),
           V1Level("sys/fs/cgroup/memory", kV1NoLimit, 3 * kGiB)}),
     8 * kGiB},
    {"v2_limit",
     Join({{MemAvailable(8 * kGiB),
            Memberships("0::/system.slice/batch.service\n"),
            Mounts(std::string(kRootMount) + kV2Mount)},
           V2Level(kService, Bytes(300 * kMiB), 100 * kMiB),
           V2Level(kSlice, "max\n", 2 * kGiB)}),
     200 * kMiB},
    {"v2_nested_tighter_parent",
     Join({{MemAvailable(8 * kGiB),
            Memberships("0::/system.slice/batch.service\n"), Mounts(kV2Mount)},
           V2Level(kService, Bytes(1 * kGiB), 100 * kMiB),
           V2Level(kSlice, Bytes(256 * kMiB), 200 * kMiB)}),
     56 * kMiB},
    {"v2_max_everywhere",
     Join({{MemAvailable(8 * kGiB),
            Memberships("0::/system.slice/batch.service\n"), Mounts(kV2Mount)},
           V2Level(kService, "max\n", 100 * kMiB),
           V2Level(kSlice, "max\n", 2 * kGiB)}),
     8 * kGiB},
    {"mem_available_tighter_than_cgroup",
     Join({{MemAvailable(64 * kMiB),
            Memberships("0::/system.slice/batch.service\n"), Mounts(kV2Mount)},
           V2Level(kService, Bytes(1 * kGiB), 100 * kMiB)}),
     64 * kMiB},
    {"hybrid_v1_memory_and_v2_without_it",
     Join({{MemAvailable(8 * kGiB),
            Memberships("9:name=systemd:/box\n4:memory:/box\n3:cpu,cpuacct:/"
                        "box\n0::/box\n"),
            Mounts(std::string(kRootMount) + kV1CpuMount + kV1MemoryMount +
                   kUnifiedMount)},
           V1Level(kV1Box, 100 * kMiB, 10 * kMiB),
           {{"sys/fs/cgroup/unified/box/cgroup.procs", "1\n"},
            {"sys/fs/cgroup/cpu,cpuacct/box/cpu.shares", "1024\n"}}}),
     90 * kMiB},
    {"no_memory_controller",
     Join(
         {{MemAvailable(8 * kGiB), Memberships("3:cpu,cpuacct:/box\n0::/box\n"),
           Mounts(std::string(kV1CpuMount) + kUnifiedMount)},
          {{"sys/fs/cgroup/cpu,cpuacct/box/memory.limit_in_bytes",
            Bytes(10 * kMiB)},
           {"sys/fs/cgroup/cpu,cpuacct/box/memory.usage_in_bytes", Bytes(0)}}}),
     8 * kGiB},
    {"memory_hierarchy_not_mounted",
     Join({{MemAvailable(8 * kGiB), Memberships("4:memory:/box\n"),
            Mounts(kRootMount)},
           V1Level(kV1Box, 100 * kMiB, 10 * kMiB)}),
     8 * kGiB},
    {"v2_controller_not_enabled",
     {MemAvailable(8 * kGiB),
      Memberships("0::/system.slice/batch.service\n"),
      Mounts(kV2Mount),
      {kService + "/cgroup.procs", "1\n"}},
     8 * kGiB},
    {"usage_above_limit",
     Join({{MemAvailable(8 * kGiB), Memberships("4:memory:/box\n"),
            Mounts(kV1MemoryMount)},
           V1Level(kV1Box, 100 * kMiB, 120 * kMiB)}),
     0},
    {"page_cache_counts_as_free",
     Join({{MemAvailable(8 * kGiB),
            Memberships("0::/system.slice/batch.service\n"),
            Mounts(kV2Mount),
            {kService + "/memory.stat",
             "anon 10485760\nfile 524288000\nactive_file 104857600\n"
             "inactive_file 419430400\n"}},
           V2Level(kService, Bytes(512 * kMiB), 510 * kMiB)}),
     402 * kMiB},
    {"v1_page_cache_counts_as_free",
     Join({{MemAvailable(8 * kGiB),
            Memberships("4:memory:/box\n"),
            Mounts(kV1MemoryMount),
            {kV1Box + "/memory.stat",
             "cache 0\ninactive_file 1\ntotal_inactive_file 104857600\n"}},
           V1Level(kV1Box, 200 * kMiB, 150 * kMiB)}),
     150 * kMiB},
    {"container_sees_its_own_cgroup_as_root",
     Join({{MemAvailable(8 * kGiB), Memberships("4:memory:/docker/0123abcd\n"),
            Mounts("1200 1100 0:36 /docker/0123abcd /sys/fs/cgroup/memory "
                   "ro,nosuid - cgroup cgroup rw,memory\n")},
           V1Level("sys/fs/cgroup/memory", 512 * kMiB, 12 * kMiB),
           // Where the full path would lead if the mount's root were not
           // taken off it.
           V1Level("sys/fs/cgroup/memory/docker/0123abcd", 8 * kMiB, 0)}),
     500 * kMiB},
    {"cgroup_outside_the_namespace",
     Join({{MemAvailable(8 * kGiB), Memberships("0::/../elsewhere\n"),
            Mounts(kV2Mount)},
           V2Level("sys/fs/cgroup/elsewhere", Bytes(10 * kMiB), 0),
           V2Level("sys/fs/cgroup", Bytes(10 * kMiB), 0)}),
     8 * kGiB},
    {"escaped_mount_point",
     Join({{MemAvailable(8 * kGiB), Memberships("0::/job\n"),
            Mounts("30 22 0:26 / /srv/cgroup\\040tree rw - cgroup2 cgroup2 "
                   "rw\n")},
           V2Level("srv/cgroup tree/job", Bytes(64 * kMiB), 0)}),
     64 * kMiB},
    {"malformed_limits_nothing",
     Join({{MemAvailable(8 * kGiB),
            Memberships("0::/system.slice/batch.service/inner/deep\n"),
            Mounts(kV2Mount)},
           V2Level(kService + "/inner/deep", "lots\n", 0),
           V2Level(kService + "/inner", Bytes(10 * kMiB), 0),
           {{kService + "/inner/memory.current", "12 34\n"}},
           V2Level(kService, "-5\n", 0),
           V2Level(kSlice, "\n", 0),
           V2Level("sys/fs/cgroup", "99999999999999999999999\n", 0)}),
     8 * kGiB},
    {"malformed_meminfo",
     {{"proc/meminfo", "MemAvailable: many kB\n"}},
     SIZE_MAX},
    {"malformed_lines_skipped",
     Join({{MemAvailable(8 * kGiB), Memberships("garbage\n4:memory\n0::/job\n"),
            Mounts("short line\n30 22 0:26 / /sys/fs/cgroup rw - cgroup2\n" +
                   std::string(kV2Mount))},
           V2Level("sys/fs/cgroup/job", Bytes(32 * kMiB), 0)}),
     32 * kMiB},
};

// The fixture supplies dir_ and the test base class. WithParamInterface adds just the parameter,
// where TestWithParam would bring in a second copy of that base.
class MemoryBudgetTest : public TempDirectoryTest,
                         public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(MemoryBudgetTest, IsTheSmallestRoom) {
  for (const auto& [path, content] : GetParam().files) {
    // The path must be relative: joining an absolute one would discard dir_ and lead to the real
    // file system.
    const std::filesystem::path file = dir_ / path;
    // Several files share a parent, and a directory that already exists is no error here.
    std::filesystem::create_directories(file.parent_path());
    // The unnamed stream is closed at the end of the statement, so the content is on disk before
    // the budget is read.
    std::ofstream(file, std::ios::binary) << content;
  }
  // A 32-bit size_t saturates at SIZE_MAX.
  EXPECT_EQ(AvailableMemoryBytes((dir_ / "proc").string(), dir_.string()),
            std::min<uint64_t>(GetParam().budget, SIZE_MAX));
}

INSTANTIATE_TEST_SUITE_P(Trees, MemoryBudgetTest,
                         ::testing::ValuesIn(kBudgetCases),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(AddressSpaceTest, CountsThisProcess) {
  const uint64_t before = CurrentAddressSpaceBytes();
  ASSERT_GT(before, 0u);
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  // The first number in statm is the whole size of the process in pages, counted below at 4096
  // bytes each. Opening the stream can itself enlarge the process after the first reading, hence a
  // tolerance of 64 MiB instead of equality.
  statm >> pages;
  EXPECT_NEAR(static_cast<double>(before), static_cast<double>(pages * 4096),
              64.0 * 1024 * 1024);
}

}  // namespace

// ---------------------------------------------------------------------------
// What a file can hold: the densest files the library writes (and, for
// formats it cannot write, made here), all of one colour, decode to no more
// than the bound without its allowance.

namespace {

namespace fs = std::filesystem;

// One image of a single colour and the way to save it. The flags are those the library's writer
// for that format takes.
struct DensestCase {
  const char* name;
  FREE_IMAGE_FORMAT format;
  unsigned bpp;
  unsigned width;
  unsigned height;
  int flags;
};

void PrintTo(const DensestCase& c, std::ostream* out) { *out << c.name; }

class DensestFileTest : public TempDirectoryTest,
                        public ::testing::WithParamInterface<DensestCase> {};

// Bytes of pixels as the library lays them out.
uint64_t PixelBytesOf(FIBITMAP* bitmap) {
  // The pitch includes the padding of each row to 4 bytes: 8-bit rows 1001 pixels wide take 1004
  // bytes. Widening before the multiplication keeps a large image from overflowing 32 bits.
  return uint64_t{FreeImage_GetPitch(bitmap)} * FreeImage_GetHeight(bitmap);
}

uint64_t FileSize(const fs::path& path) {
  return static_cast<uint64_t>(fs::file_size(path));
}

// A file that cannot be opened is reported as of unknown coding, the same as one whose coding is
// not recognised, so a caller cannot tell the two apart.
uint32_t CodingOf(FREE_IMAGE_FORMAT format, const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return kUnknownCoding;
  const uint32_t coding = ReadFileCoding(format, file);
  std::fclose(file);
  return coding;
}

HeaderFacts FactsOfFile(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // The facts are held by value, so the descriptor can be closed before they are returned.
  const HeaderFacts facts = ReadHeaderFactsAt(fd, FileSize(path));
  close(fd);
  return facts;
}

bool HeaderIsRead(const fs::path& path) {
  return FactsOfFile(path).format != FIF_UNKNOWN;
}

// Checks that `decoded` bytes of pixels from the file at `path` fit in the
// bound the tool's own reading of its header gives, where it reads the
// format.
void ExpectWithinHeaderBound(const fs::path& path, uint64_t decoded) {
  const HeaderFacts facts = FactsOfFile(path);
  // A format whose header the tool does not read is no failure at this point. ExpectWithinBound
  // then goes on to the bound from size and coding.
  if (facts.format == FIF_UNKNOWN) return;
  EXPECT_TRUE(facts.whole);
  const uint64_t bound = DecodedBytesBoundOf(facts, FileSize(path));
  // UINT64_MAX stands for no bound, and a comparison with it would pass whatever the file decodes
  // to.
  ASSERT_NE(bound, UINT64_MAX);
  // The fixed allowance is taken off so that the ratio itself is tested. Left in, it could hide a
  // ratio that is too low for files as small as these. The bound must include the allowance, or
  // the subtraction wraps.
  EXPECT_LE(decoded, bound - kDecodedBytesAllowance)
      << decoded << " bytes of pixels from " << FileSize(path)
      << " bytes, by the header";
}

// Checks that the file at `path`, read by the library as `format`, decodes
// to `width` x `height` and within the bound of its size and coding.
void ExpectWithinBound(FREE_IMAGE_FORMAT format, const fs::path& path,
                       unsigned width, unsigned height) {
  // The library's own reader gives the true decoded size, which is what the bounds are held
  // against. The size checks that follow make sure that it decoded the whole image and not, say, a
  // smaller one.
  BitmapPtr read(FreeImage_Load(format, path.c_str(), 0));
  ASSERT_TRUE(read);
  ASSERT_EQ(FreeImage_GetWidth(read.get()), width);
  ASSERT_EQ(FreeImage_GetHeight(read.get()), height);
  const uint64_t decoded = PixelBytesOf(read.get());
  const uint64_t file_bytes = FileSize(path);
  ::testing::Test::RecordProperty(
      "pixel_bytes_per_file_byte",
      std::to_string(static_cast<double>(decoded) /
                     static_cast<double>(file_bytes)));
  // Where the tool reads the header itself, that bound is the one that
  // holds.
  ExpectWithinHeaderBound(path, decoded);
  // A failed ASSERT in the helper returns from the helper alone, so control reaches this line
  // either way. Files with a readable header stop here, and the looser facts of format, coding and
  // size are tried on the rest.
  if (HeaderIsRead(path)) return;
  const uint64_t bound = DecodedBytesBound(format, CodingOf(format, path),
                                           file_bytes);
  ASSERT_NE(bound, UINT64_MAX);
  EXPECT_LE(decoded, bound - kDecodedBytesAllowance)
      << decoded << " bytes of pixels from " << file_bytes << " bytes: "
      << static_cast<double>(decoded) / static_cast<double>(file_bytes)
      << " to 1";
}

TEST_P(DensestFileTest, DecodesWithinTheBound) {
  const DensestCase& c = GetParam();
  // The library allocates pixels as zeros, which already makes the image one colour and so as
  // compressible as its format allows.
  BitmapPtr image(FreeImage_Allocate(static_cast<int>(c.width),
                                     static_cast<int>(c.height),
                                     static_cast<int>(c.bpp)));
  ASSERT_TRUE(image);
  // Entry 1 becomes white while the pixels keep index 0, so the image is still of one colour.
  if (c.bpp == 1) {
    RGBQUAD* palette = FreeImage_GetPalette(image.get());
    palette[1].rgbRed = palette[1].rgbGreen = palette[1].rgbBlue = 255;
  }
  const fs::path path = dir_ / "densest";
  // Written in a child process of its own, which ends without the leak
  // check: the library's PSD writer loses 12000 bytes on every save.
  std::fflush(nullptr);
  // The child gets its own copy of the image, and the file is the one thing it hands back besides
  // its exit status.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // _exit skips the handlers that run at a normal exit. The save's result becomes the status: 0
    // for success, 1 for failure.
    _exit(FreeImage_Save(c.format, image.get(), path.c_str(), c.flags) ? 0 : 1);
  }
  int status = 0;
  // The file is complete once the child has ended, so the wait has to come before any reading.
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  // WEXITSTATUS means something only after a normal exit, so that is tested first. A writer killed
  // by a signal fails here too.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ExpectWithinBound(c.format, path, c.width, c.height);
}

// The one-column cases are about row padding, not compression. An 8-bit column of 100000 rows
// holds 100000 bytes of samples but decodes to 400000, as each row is padded to 4 bytes. At 1 bit
// a pixel, one byte of a raw row likewise becomes 4.
INSTANTIATE_TEST_SUITE_P(
    LibraryWritten, DensestFileTest,
    ::testing::Values(
        DensestCase{"png_8", FIF_PNG, 8, 3000, 3000, PNG_Z_BEST_COMPRESSION},
        DensestCase{"png_24", FIF_PNG, 24, 2000, 2000, PNG_Z_BEST_COMPRESSION},
        DensestCase{"png_1", FIF_PNG, 1, 4000, 4000, PNG_Z_BEST_COMPRESSION},
        DensestCase{"png_one_column", FIF_PNG, 8, 1, 200000,
                    PNG_Z_BEST_COMPRESSION},
        DensestCase{"tiff_none", FIF_TIFF, 24, 1000, 1000, TIFF_NONE},
        DensestCase{"tiff_one_column", FIF_TIFF, 8, 1, 100000, TIFF_NONE},
        DensestCase{"tiff_lzw", FIF_TIFF, 24, 2000, 2000, TIFF_LZW},
        DensestCase{"tiff_deflate", FIF_TIFF, 24, 2000, 2000, TIFF_DEFLATE},
        DensestCase{"tiff_adobe_deflate", FIF_TIFF, 8, 3000, 3000,
                    TIFF_ADOBE_DEFLATE},
        DensestCase{"tiff_packbits", FIF_TIFF, 24, 2000, 2000, TIFF_PACKBITS},
        DensestCase{"gif", FIF_GIF, 8, 3000, 3000, 0},
        DensestCase{"bmp_24", FIF_BMP, 24, 1000, 1000, 0},
        DensestCase{"bmp_8", FIF_BMP, 8, 1001, 1000, 0},
        DensestCase{"tga_rle_8", FIF_TARGA, 8, 2000, 2000, TARGA_SAVE_RLE},
        DensestCase{"tga_rle_24", FIF_TARGA, 24, 2000, 2000, TARGA_SAVE_RLE},
        DensestCase{"pgm_raw", FIF_PGMRAW, 8, 1, 100000, 0},
        DensestCase{"ppm_ascii", FIF_PPM, 24, 500, 500, PNM_SAVE_ASCII},
        DensestCase{"pbm_raw", FIF_PBMRAW, 1, 1, 100000, 0},
        DensestCase{"psd_24", FIF_PSD, 24, 1000, 1000, 0},
        DensestCase{"xpm_8", FIF_XPM, 8, 500, 500, 0},
        DensestCase{"wbmp", FIF_WBMP, 1, 1, 60000, 0},
        DensestCase{"ico_24", FIF_ICO, 24, 255, 255, 0},
        DensestCase{"jpeg_grey", FIF_JPEG, 8, 2000, 2000, JPEG_QUALITYBAD},
        DensestCase{"jpeg_colour_420", FIF_JPEG, 24, 2000, 2000,
                    JPEG_QUALITYBAD | JPEG_SUBSAMPLING_420},
        DensestCase{"jpeg_progressive", FIF_JPEG, 24, 2000, 2000,
                    JPEG_QUALITYBAD | JPEG_PROGRESSIVE}),
    [](const ::testing::TestParamInfo<DensestCase>& info) {
      return std::string(info.param.name);
    });

// Files of one colour made by other encoders, where Debian has them: each
// `command` runs in the test's directory on "flat.ppm" or "flat.pgm" (of
// `width` x `height`, all zero) and writes "out".
struct EncoderCase {
  const char* name;
  FREE_IMAGE_FORMAT format;
  const char* program;  // skipped where it is not installed
  // Run by the shell after a change into the test's directory, so file names are relative. Steps
  // are joined with && so that a failure in an early one is not hidden by a later one.
  const char* command;
  unsigned width;
  unsigned height;
};

void PrintTo(const EncoderCase& c, std::ostream* out) { *out << c.name; }

class EncoderFileTest : public TempDirectoryTest,
                        public ::testing::WithParamInterface<EncoderCase> {};

TEST_P(EncoderFileTest, DecodesWithinTheBound) {
  const EncoderCase& c = GetParam();
  // Every program the command runs, separated by spaces, must be there.
  std::istringstream programs(c.program);
  for (std::string program; programs >> program;) {
    // "command -v" ends with a non-zero status when the shell cannot find the program, and its
    // output is of no interest.
    const std::string which = "command -v " + program + " > /dev/null";
    if (std::system(which.c_str()) != 0) GTEST_SKIP() << program;
  }
  // Three bytes a pixel, widened before multiplying: 2048 x 2048 gives 12582912. The grey file
  // below uses the first third of the same zeros.
  const std::string pixels(size_t{c.width} * c.height * 3, '\0');
  std::ofstream(dir_ / "flat.ppm", std::ios::binary)
      << "P6 " << c.width << " " << c.height << " 255\n"
      << pixels;
  std::ofstream(dir_ / "flat.pgm", std::ios::binary)
      << "P5 " << c.width << " " << c.height << " 255\n"
      << pixels.substr(0, pixels.size() / 3);
  // One DC scan for all three components, and nothing else.
  std::ofstream(dir_ / "dc.scans") << "0,1,2: 0-0, 0, 0;\n";
  // Each component in a sequential scan of its own, as 4 x 4 sampling of
  // the first takes 16 blocks, more than an interleaved scan holds.
  std::ofstream(dir_ / "sequential.scans")
      << "0: 0-63, 0, 0;\n1: 0-63, 0, 0;\n2: 0-63, 0, 0;\n";
  // The quotes keep a directory name with spaces in one piece. If the change of directory fails,
  // the encoder does not run at all.
  const std::string command = "cd '" + dir_.string() + "' && " + c.command;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ExpectWithinBound(c.format, dir_ / "out", c.width, c.height);
}

// The uneven sampling factors make few blocks cover many pixels. With 4x1,1x4,1x1 the largest
// factors are 4 each way, so 4 + 4 + 1 = 9 blocks cover 32 x 32 pixels, which decode to 3072 bytes
// of 24-bit colour. With 1x1 throughout, 3 blocks cover just 8 x 8 pixels, or 192 bytes.
INSTANTIATE_TEST_SUITE_P(
    Encoders, EncoderFileTest,
    ::testing::Values(
        EncoderCase{"cjpeg_1x1", FIF_JPEG, "cjpeg",
                    "cjpeg -optimize -sample 1x1 flat.ppm > out", 2048, 2048},
        EncoderCase{"cjpeg_2x2", FIF_JPEG, "cjpeg",
                    "cjpeg -optimize -sample 2x2 flat.ppm > out", 2048, 2048},
        EncoderCase{"cjpeg_4x1_1x4", FIF_JPEG, "cjpeg",
                    "cjpeg -optimize -sample 4x1,1x4,1x1 flat.ppm > out", 2048,
                    2048},
        EncoderCase{"cjpeg_4x4", FIF_JPEG, "cjpeg",
                    "cjpeg -optimize -scans sequential.scans "
                    "-sample 4x4,1x1,1x1 flat.ppm > out",
                    2048, 2048},
        EncoderCase{"cjpeg_one_dc_scan", FIF_JPEG, "cjpeg",
                    "cjpeg -optimize -progressive -scans dc.scans "
                    "-sample 4x1,1x4,1x1 flat.ppm > out",
                    2048, 2048},
        EncoderCase{"cjpeg_grey", FIF_JPEG, "cjpeg",
                    "cjpeg -optimize -grayscale flat.pgm > out", 2048, 2048},
        EncoderCase{"jpegtran_progressive", FIF_JPEG, "jpegtran",
                    "cjpeg -sample 4x1,1x4,1x1 flat.ppm > base && "
                    "jpegtran -optimize -progressive base > out",
                    2048, 2048},
        EncoderCase{"imagemagick_png_grey", FIF_PNG, "convert",
                    "convert flat.pgm -quality 95 png:out", 2048, 2048},
        EncoderCase{"imagemagick_gif", FIF_GIF, "convert",
                    "convert flat.pgm gif:out", 2048, 2048},
        EncoderCase{"imagemagick_tiff_lzw", FIF_TIFF, "convert",
                    "convert flat.ppm -compress lzw tiff:out", 2048, 2048},
        EncoderCase{"imagemagick_bmp", FIF_BMP, "convert",
                    "convert flat.ppm bmp3:out", 512, 512},
        EncoderCase{"imagemagick_psd_rle", FIF_PSD, "convert",
                    "convert flat.ppm -compress rle psd:out", 1024, 1024},
        EncoderCase{"netpbm_png", FIF_PNG, "pnmtopng",
                    "pnmtopng -compression 9 flat.pgm > out", 2048, 2048},
        EncoderCase{"tiffcp_lzw_shared_nothing", FIF_TIFF, "pamtotiff tiffcp",
                    "pamtotiff flat.ppm > base && "
                    "tiffcp -c lzw -r 16 base out",
                    2048, 2048}),
    [](const ::testing::TestParamInfo<EncoderCase>& info) {
      return std::string(info.param.name);
    });

// A PCX of one colour in runs of 63 bytes, the longest a count byte holds.
TEST_F(DensestFileTest, PcxOfLongestRuns) {
  // A multiple of 63 lets each row split into whole runs, 32 of them for 2016 pixels. It is also a
  // multiple of 4, so padding adds nothing to an 8-bit row.
  const unsigned width = 63 * 32;
  const unsigned height = 2000;
  const fs::path path = dir_ / "runs.pcx";
  // A run takes two bytes, the count and the value, so at best 63 bytes come out of 2, or 31.5 to
  // 1.
  std::ofstream(path, std::ios::binary) << LongestRunsPcx(width, height);
  ExpectWithinBound(FIF_PCX, path, width, height);
}

}  // namespace
