// SPDX-License-Identifier: MIT
#include "cosine_sine.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reference_rotation.h"

namespace {

// One line of the table: an angle in degrees, its working angle and their
// cosine and sine, correctly rounded, worked out by bc and mpmath
// (tests/make_cosine_sine_table.py).
struct TableRow {
  std::string degrees;
  uint64_t theta;
  uint64_t c;
  uint64_t s;
};

std::vector<TableRow> ReadTable() {
  std::ifstream in(SPINPIX_COSINE_SINE_TABLE);
  std::vector<TableRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    TableRow row{};
    fields >> row.degrees >> std::hex >> row.theta >> row.c >> row.s;
    if (fields.fail()) {
      ADD_FAILURE() << "unreadable table line: " << line;
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

double FromBits(uint64_t bits) {
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint64_t BitsOf(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Checks every row bit for bit against `compute`, which gives the cosine and
// sine of a working angle.
template <typename Compute>
void ExpectTable(const std::vector<TableRow>& rows, const Compute& compute) {
  for (const TableRow& row : rows) {
    const double theta = FromBits(row.theta);
    double c = 0.0;
    double s = 0.0;
    compute(theta, c, s);
    EXPECT_EQ(BitsOf(c), row.c)
        << row.degrees << " degrees: cos gave " << std::hexfloat << c
        << ", correctly rounded " << FromBits(row.c);
    EXPECT_EQ(BitsOf(s), row.s)
        << row.degrees << " degrees: sin gave " << std::hexfloat << s
        << ", correctly rounded " << FromBits(row.s);
  }
}

class CosineSineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = ReadTable();
    // The table holds the angles where the C library's variants differ and
    // the quarter turns; far fewer rows means it was not read whole.
    ASSERT_GE(rows_.size(), 100u) << SPINPIX_COSINE_SINE_TABLE;
  }

  std::vector<TableRow> rows_;
};

void ToolCosineSine(double theta, double& c, double& s) {
  const CosineSine cs = ComputeCosineAndSine(theta);
  c = cs.c;
  s = cs.s;
}

TEST_F(CosineSineTest, ToolGivesCorrectlyRoundedValues) {
  for (const TableRow& row : rows_) {
    EXPECT_EQ(BitsOf(std::strtod(row.degrees.c_str(), nullptr) *
                     -0.017453292519943295),
              row.theta)
        << row.degrees << " degrees: the table's working angle";
  }
  ExpectTable(rows_, ToolCosineSine);
}

// The rounding mode is the caller's; MPFR rounds to nearest whatever it is.
TEST_F(CosineSineTest, ToolIgnoresTheRoundingMode) {
  for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    ExpectTable(rows_, ToolCosineSine);
    std::fesetround(FE_TONEAREST);
  }
}

// The reference rotation works out its cosine and sine on its own; it must
// give the same values, or the rotation tests would compare against others.
TEST_F(CosineSineTest, ReferenceGivesCorrectlyRoundedValues) {
  ExpectTable(rows_, ReferenceCosineSine);
}

TEST(CosineSineEdgeTest, NotFiniteGivesNotANumber) {
  for (const double theta : {INFINITY, -INFINITY, NAN}) {
    const CosineSine cs = ComputeCosineAndSine(theta);
    EXPECT_TRUE(std::isnan(cs.c)) << theta;
    EXPECT_TRUE(std::isnan(cs.s)) << theta;
  }
}

}  // namespace
