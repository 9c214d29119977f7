// SPDX-License-Identifier: MIT
// The budget's arithmetic, without a reader.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <limits>

#include "reader/budget.h"

namespace {

TEST(PixelBytesTest, PadsRowsToFourBytes) {
  EXPECT_EQ(PixelBytes(3, 2, 24), 24u);  // 9 bytes a row, padded to 12
  EXPECT_EQ(PixelBytes(1, 1, 1), 4u);
  EXPECT_EQ(PixelBytes(33, 1, 1), 8u);
  EXPECT_EQ(PixelBytes(4, 5, 8), 20u);
}

TEST(PixelBytesTest, SaturatesPastSixtyFourBits) {
  EXPECT_EQ(PixelBytes(UINT32_MAX, UINT32_MAX, 128), UINT64_MAX);
  EXPECT_EQ(PixelBytes(UINT32_MAX, 0, 128), 0u);
}

TEST(BudgetTest, GivesTheReaderHalfAndLowersItToTheBound) {
  Budget budget;
  StartBudget(1001, budget);
  EXPECT_EQ(budget.total, 1001u);
  EXPECT_EQ(budget.child_share, 500u);
  EXPECT_FALSE(LowerShareToBound(budget));  // no bound yet
  budget.bound = 600;
  EXPECT_FALSE(LowerShareToBound(budget));
  EXPECT_EQ(budget.child_share, 500u);
  budget.bound = 120;
  EXPECT_TRUE(LowerShareToBound(budget));
  EXPECT_EQ(budget.child_share, 120u);
}

TEST(BudgetTest, LimitsTheAddressSpaceToBaseAndShare) {
  Budget budget;
  budget.child_base = 4000;
  budget.child_share = 500;
  EXPECT_EQ(ChildAddressSpaceLimit(budget, RLIM_INFINITY), rlim_t{4500});
  EXPECT_EQ(ChildAddressSpaceLimit(budget, 4200), rlim_t{4200});
  budget.child_share = UINT64_MAX;
  EXPECT_EQ(ChildAddressSpaceLimit(budget, RLIM_INFINITY),
            std::numeric_limits<rlim_t>::max() - 1);
}

TEST(BudgetTest, HoldsTheHeaderReadToItsShareBelowTheHardLimit) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  EXPECT_EQ(HeaderShare(0), 64 * kMiB);
  EXPECT_EQ(HeaderShare(1000), 64 * kMiB + 4000);
  EXPECT_EQ(HeaderShare(UINT64_MAX), HeaderShare(UINT64_MAX / 2));
  EXPECT_GE(HeaderShare(UINT64_MAX), UINT64_MAX / 4);
  Budget budget;
  // A budget whose limits a 32-bit rlim_t holds too.
  StartBudget(1024 * kMiB, budget);
  budget.child_base = 100;
  budget.header_share = HeaderShare(1000);
  const rlim_t none = RLIM_INFINITY;
  // The soft limit at the header share, the hard one at the whole share,
  // so that the tool may raise the first without privilege.
  EXPECT_EQ(ChildSoftAddressSpaceLimit(budget, none), 100 + 64 * kMiB + 4000);
  EXPECT_EQ(ChildAddressSpaceLimit(budget, none), 100 + 512 * kMiB);
  // Once the claim is taken: both at the bound.
  budget.header_share = UINT64_MAX;
  budget.bound = 200 * kMiB;
  ASSERT_TRUE(LowerShareToBound(budget));
  EXPECT_EQ(ChildSoftAddressSpaceLimit(budget, none), 100 + 200 * kMiB);
  EXPECT_EQ(ChildAddressSpaceLimit(budget, none), 100 + 200 * kMiB);
  // A share below the header share: the share.
  budget.header_share = 300 * kMiB;
  EXPECT_EQ(ChildSoftAddressSpaceLimit(budget, none), 100 + 200 * kMiB);
}

TEST(BudgetTest, LeavesRoomBesideTheShareAndTheEarlyWork) {
  Budget budget;
  StartBudget(1000, budget);
  budget.early_bytes = 100;
  EXPECT_TRUE(LeavesRoomFor(budget, 400));
  EXPECT_FALSE(LeavesRoomFor(budget, 401));
  budget.early_bytes = 600;
  EXPECT_FALSE(LeavesRoomFor(budget, 0));
  budget.early_bytes = UINT64_MAX;
  EXPECT_FALSE(LeavesRoomFor(budget, 0));
}

TEST(BudgetTest, GivesEarlyWorkWhatTheCopyLeaves) {
  Budget budget;
  StartBudget(1000, budget);
  EXPECT_EQ(EarlyRoomBytes(budget, 300), 200u);
  EXPECT_EQ(EarlyRoomBytes(budget, 500), 0u);
  EXPECT_EQ(EarlyRoomBytes(budget, 900), 0u);
  EXPECT_EQ(EarlyRoomBytes(budget, UINT64_MAX), 0u);
}

}  // namespace
