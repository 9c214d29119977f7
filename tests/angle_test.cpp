// SPDX-License-Identifier: MIT
#include "angle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "reference_angle.h"

namespace {

// Checks ParseAngle against fixed expected doubles and against ReferenceAngle, comparing bit
// patterns throughout. Each AngleCase row holds a test name, an input text and the double it must
// give, and runs through both parameterized tests: one checks the parser alone, the other first
// checks the reference against the same row. That second test is what lets the two random
// cross-checks at the end use ReferenceAngle as their only source of expected values. Those build
// texts from fixed seeds and stop at the first disagreement.
struct AngleCase {
  const char* name;
  std::string text;
  double expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the same namespace as AngleCase. Without it the parameter would be shown as a dump of its raw
// bytes.
void PrintTo(const AngleCase& c, std::ostream* out) { *out << c.name; }

constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares bit patterns, so that -0 differs from +0.
bool SameDouble(double a, double b) {
  // Copying the bytes with memcpy is the defined way to view a double as an integer; a cast of the
  // pointer would break the aliasing rules. A NaN would also match here if its bits were
  // identical, which == would refuse.
  std::uint64_t a_bits = 0;
  std::uint64_t b_bits = 0;
  std::memcpy(&a_bits, &a, sizeof a);
  std::memcpy(&b_bits, &b, sizeof b);
  return a_bits == b_bits;
}

// Needs no members: the base class supplies GetParam, and both TEST_P bodies below draw on the one
// table instantiated for this fixture.
class ParseAngleTest : public ::testing::TestWithParam<AngleCase> {};

TEST_P(ParseAngleTest, GivesCorrectlyRoundedValueOfAcceptedPrefix) {
  const AngleCase& c = GetParam();
  const double value = ParseAngle(c.text.c_str());
  // EXPECT_EQ would let +0 pass for -0, yet the table tells them apart: "-0" and "-1e-999" must
  // give -0.0, while "-" and "- 5", where no number follows the sign, must give +0.
  EXPECT_TRUE(SameDouble(value, c.expected))
      << "text \"" << c.text << "\" gave " << value << ", expected "
      << c.expected;
}

// The strtod-based reference that the cross-check below and the angle fuzz
// target rely on must itself give these values, words and hexadecimal
// included, and the parser must agree with it.
TEST_P(ParseAngleTest, ReferenceGivesSameValueAndParserAgrees) {
  const AngleCase& c = GetParam();
  const double reference = ReferenceAngle(c.text);
  // A non-fatal check, so a wrong reference is reported and the parser is still compared with it
  // below. The pair of results shows which side is off.
  EXPECT_TRUE(SameDouble(reference, c.expected))
      << "text \"" << c.text << "\": reference gave " << reference
      << ", expected " << c.expected;
  const double value = ParseAngle(c.text.c_str());
  EXPECT_TRUE(SameDouble(value, reference))
      << "text \"" << c.text << "\" gave " << value << ", reference "
      << reference;
}

// A text is read up to the first character that cannot continue a number, so "1.2.3" gives 1.2 and
// "0x10" gives 0. In many_leading_zeros the digit 1 stands at decimal place 501, so the exponent
// 501 brings it back to exactly 1. The smallest subnormal is about 4.94e-324 and half of it about
// 2.47e-324, which is why 2.5e-324 rounds up to it and 2.4e-324 rounds down to zero.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseAngleTest,
    ::testing::Values(
        AngleCase{"integer", "30", 30.0}, AngleCase{"fraction", "30.5", 30.5},
        AngleCase{"leading_point", ".5", 0.5},
        AngleCase{"trailing_point", "5.", 5.0},
        AngleCase{"plus_sign", "+45", 45.0},
        AngleCase{"minus_sign", "-3.7", -3.7},
        AngleCase{"minus_zero", "-0", -0.0},
        AngleCase{"all_white_space", " \t\n\v\f\r12", 12.0},
        AngleCase{"space_after_sign", "- 5", 0.0},
        AngleCase{"exponent_e", "1e1", 10.0},
        AngleCase{"exponent_upper_e", "2.5E-1", 0.25},
        AngleCase{"exponent_d", "1d1", 10.0},
        AngleCase{"exponent_upper_d", "1D+2", 100.0},
        AngleCase{"exponent_without_digits", "7e", 7.0},
        AngleCase{"exponent_sign_without_digits", "7e+", 7.0},
        AngleCase{"exponent_letter_then_word", "7dx", 7.0},
        AngleCase{"trailing_garbage", "30.5xyz", 30.5},
        AngleCase{"second_point_stops", "1.2.3", 1.2},
        AngleCase{"comma_is_not_a_point", "1,5", 1.0},
        AngleCase{"word", "abc", 0.0}, AngleCase{"empty", "", 0.0},
        AngleCase{"lone_point", ".", 0.0}, AngleCase{"lone_sign", "-", 0.0},
        AngleCase{"point_exponent", ".e5", 0.0},
        AngleCase{"inf_word", "inf", 0.0},
        AngleCase{"infinity_word", "-infinity", 0.0},
        AngleCase{"nan_word", "nan", 0.0},
        AngleCase{"hexadecimal", "0x10", 0.0},
        AngleCase{"hexadecimal_float", "0x1p3", 0.0},
        AngleCase{"overflow", "1e999", kInf},
        AngleCase{"negative_overflow", "-1e999", -kInf},
        AngleCase{"overflow_by_digits", std::string(400, '9'), kInf},
        AngleCase{"huge_exponent", "1e99999999999999999999", kInf},
        AngleCase{"underflow", "1e-999", 0.0},
        AngleCase{"negative_underflow", "-1e-999", -0.0},
        AngleCase{"huge_negative_exponent", "5e-99999999999999999999", 0.0},
        AngleCase{"zero_with_huge_exponent", "0e99999999999999999999", 0.0},
        // Exponents too long for 64 bits: 19 digits above INT64_MAX, and 20
        // and 40 digits that are multiples of 2^64.
        AngleCase{"exponent_of_19_digits", "1e9999999999999999999", kInf},
        AngleCase{"negative_exponent_of_19_digits", "1e-9999999999999999999",
                  0.0},
        AngleCase{"negative_with_exponent_of_19_digits",
                  "-1e9999999999999999999", -kInf},
        AngleCase{"exponent_of_20_digits", "1e18446744073709551616", kInf},
        AngleCase{"negative_exponent_of_20_digits", "1e-18446744073709551616",
                  0.0},
        AngleCase{"negative_with_negative_exponent_of_20_digits",
                  "-1e-18446744073709551616", -0.0},
        AngleCase{"exponent_of_40_digits",
                  "1e1844674407370955161600000000000000000000", kInf},
        AngleCase{"negative_exponent_of_40_digits",
                  "1e-1844674407370955161600000000000000000000", 0.0},
        AngleCase{"negative_with_exponent_of_40_digits",
                  "-1d+1844674407370955161600000000000000000000", -kInf},
        AngleCase{"largest_double", "1.7976931348623157e308",
                  std::numeric_limits<double>::max()},
        AngleCase{"rounds_to_largest", "1.7976931348623158e308",
                  std::numeric_limits<double>::max()},
        AngleCase{"rounds_to_infinity", "1.7976931348623159e308", kInf},
        AngleCase{"subnormal", "4.9406564584124654e-324",
                  std::numeric_limits<double>::denorm_min()},
        AngleCase{"rounds_up_to_smallest_subnormal", "2.5e-324",
                  std::numeric_limits<double>::denorm_min()},
        AngleCase{"rounds_down_to_zero", "2.4e-324", 0.0},
        AngleCase{"smallest_normal", "2.2250738585072014e-308",
                  std::numeric_limits<double>::min()},
        // 2^53 + 1 lies halfway between two doubles: ties go to even.
        AngleCase{"halfway_ties_to_even", "9007199254740993",
                  9007199254740992.0},
        // Just above halfway, decided by the 40th significant digit.
        AngleCase{"just_above_halfway",
                  "9007199254740993.00000000000000000000001",
                  9007199254740994.0},
        AngleCase{"many_leading_zeros", "0." + std::string(500, '0') + "1e501",
                  1.0},
        AngleCase{"long_mantissa_point_one",
                  "0.1000000000000000055511151231257827021181583404541015625",
                  0.1}),
    [](const ::testing::TestParamInfo<AngleCase>& info) {
      // The name becomes part of the test's name, so each row needs a unique one made of letters,
      // digits and underscores.
      return std::string(info.param.name);
    });

// Random texts over the syntax's own characters, plus 'x' (which must end
// the number rather than start hexadecimal), checked against strtod.
TEST(ParseAngleCrossCheckTest, AgreesWithStrtodOnSharedSyntax) {
  // Repeated characters weight the draw: '0' fills 5 of the 31 places and '9' fills 4, so digits
  // make up 17 of 31 and runs of them are common.
  const char alphabet[] = "0123456789..eEdD++--  \t9990000x";
  std::mt19937 generator(12345);
  std::uniform_int_distribution<size_t> length(0, 30);
  // Bounds are inclusive and sizeof counts the terminating null: 32 - 2 = 30 is the index of the
  // final 'x'. With - 1 instead, null characters could enter the text, and c_str() would then show
  // the parser a shorter string than the reference receives.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    // A drawn length of 0 leaves the text empty, which is a valid input here too.
    for (size_t n = length(generator); n > 0; --n)
      text += alphabet[pick(generator)];
    const double expected = ReferenceAngle(text);
    const double actual = ParseAngle(text.c_str());
    ASSERT_TRUE(SameDouble(actual, expected))
        << "text \"" << text << "\" gave " << actual << ", strtod " << expected;
  }
}

// Exponents of up to 45 digits, beyond what 64 bits hold, after short
// mantissas that may be zero; checked against strtod.
TEST(ParseAngleCrossCheckTest, AgreesWithStrtodOnLongExponents) {
  const char* const mantissas[] = {
      "1", "-1", "0", "0.0", "9.99", ".5", "-0.00017", "123456789012345678901"};
  const char* const signs[] = {"", "+", "-"};
  std::mt19937 generator(2718);
  std::uniform_int_distribution<size_t> length(1, 45);
  std::uniform_int_distribution<int> digit(0, 9);
  for (int i = 0; i < 20000; ++i) {
    // The three indices count like the digits of an odometer, so every 96 rounds (8 x 4 x 3) cover
    // each mix of mantissa, letter and sign once. For i = 77 they are 5, 1 and 2, which gives
    // ".5E-" before the random digits. The 8 must match the number of mantissas.
    std::string text = mantissas[i % 8];
    text += "eEdD"[(i / 8) % 4];
    text += signs[(i / 32) % 3];
    for (size_t n = length(generator); n > 0; --n) {
      // Leading zeros are possible, so a long exponent can still have a small value.
      text += static_cast<char>('0' + digit(generator));
    }
    const double expected = ReferenceAngle(text);
    const double actual = ParseAngle(text.c_str());
    ASSERT_TRUE(SameDouble(actual, expected))
        << "text \"" << text << "\" gave " << actual << ", strtod " << expected;
  }
}

}  // namespace
