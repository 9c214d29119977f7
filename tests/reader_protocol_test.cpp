// SPDX-License-Identifier: MIT
// The protocol's decode, without a reader: which frames each step takes,
// and which fields make a frame malformed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "reader/protocol.h"

namespace {

// A bitmap answer of 5 x 3 pixels at 24 bits, with its pixels.
BitmapAnswer Colour() {
  BitmapAnswer answer;
  // The frames here that carry a bitmap all start from this kind, and the cases that expect a
  // refusal depend on it being valid, so a change here must keep it one that the decode takes.
  answer.kind = {FIT_BITMAP, 24, 5, 3};
  // Five pixels of 24 bits fill 15 bytes, and the library pads each row to a multiple of 4, which
  // gives 16. The case with a pitch of 15 is the unpadded length, and it must be refused.
  answer.pitch = 16;
  answer.with_pixels = true;
  // The tests compare this address as a number and never read through it, so no memory has to
  // stand behind it.
  answer.bits_address = 0x10000;
  return answer;
}

// One call of DecodeFrame and its expected result: `step` is where the conversation stands before
// the frame, `pixels_asked` is whether the caller wanted pixels, and `taken` is the value to be
// returned.
struct DecodeCase {
  const char* name;
  ReaderStep step;
  Frame frame;
  bool pixels_asked;
  bool taken;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. Without it a failure would print the case as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

// Takes the frame by value, so a change touches only the copy. Cases start from a well-formed
// frame and spoil it afterwards, which reaches values such as a flag of 2 that a bool in the
// unencoded answer cannot hold. Being a plain function pointer, `change` accepts only lambdas
// without captures.
Frame With(Frame frame, void (*change)(Frame&)) {
  change(frame);
  return frame;
}

Frame ColourFrame() { return EncodeBitmap(Colour()); }

// A claim that is taken at kFormatNamed, with a size of 640 x 480 at 8 bits. Tests that alter one
// field of it rely on the rest staying plausible.
Frame GreyClaim() {
  Claim claim;
  claim.coding = 3;
  claim.with_size = true;
  claim.kind = {FIT_BITMAP, 8, 640, 480};
  return EncodeClaim(claim);
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Checks the returned verdict alone; what lands in `message` is left to the DecodeFrameTest cases.
TEST_P(DecodeTest, TakesOnlyWhatTheStepPermits) {
  const DecodeCase& c = GetParam();
  Message message;
  EXPECT_EQ(DecodeFrame(c.step, c.pixels_asked, c.frame, message), c.taken);
}

using S = ReaderStep;

// Most refusals sit beside an accepted twin, so keep the pairs together. Pixels must match the
// request both ways: flag 1 passes when asked and 0 when not, and the two crossed cases fail.
// Several values lie just past a limit: FreeImage_GetFIFCount() is one more than the last format
// number, 257 is one more than a full palette, and 0x80000000 is one more than the largest 32-bit
// int. Flipping a bit of the magic makes it wrong whatever its value is.
INSTANTIATE_TEST_SUITE_P(
    Frames, DecodeTest,
    ::testing::Values(
        DecodeCase{"format_first", S::kStarted, EncodeFormat(FIF_PNG), true,
                   true},
        DecodeCase{"format_unknown", S::kStarted,
                   EncodeFormat(
                       static_cast<FREE_IMAGE_FORMAT>(FreeImage_GetFIFCount())),
                   true, false},
        DecodeCase{"format_negative", S::kStarted, EncodeFormat(FIF_UNKNOWN),
                   true, false},
        DecodeCase{"format_after_claim", S::kClaimed, EncodeFormat(FIF_PNG),
                   true, false},
        DecodeCase{"claim_first", S::kStarted, GreyClaim(), true, false},
        DecodeCase{"claim_after_format", S::kFormatNamed, GreyClaim(), true,
                   true},
        DecodeCase{"claim_twice", S::kClaimed, GreyClaim(), true, false},
        DecodeCase{"claim_size_flag_not_0_or_1", S::kFormatNamed,
                   With(GreyClaim(), [](Frame& f) { f.with_size = 2; }), true,
                   false},
        DecodeCase{"none_first", S::kStarted, EncodeNone(), true, true},
        DecodeCase{"none_between_format_and_claim", S::kFormatNamed,
                   EncodeNone(), true, false},
        DecodeCase{"none_after_claim", S::kClaimed, EncodeNone(), true, true},
        DecodeCase{"bitmap_after_claim", S::kClaimed, ColourFrame(), true,
                   true},
        DecodeCase{"bitmap_first", S::kStarted, ColourFrame(), true, false},
        DecodeCase{"bitmap_without_claim", S::kFormatNamed, ColourFrame(), true,
                   false},
        DecodeCase{"bitmap_after_bitmap", S::kAnswered, ColourFrame(), true,
                   false},
        DecodeCase{"anything_after_the_end", S::kEnded, EncodeNone(), true,
                   false},
        DecodeCase{"rotatable_without_pixels", S::kClaimed,
                   With(ColourFrame(), [](Frame& f) { f.with_pixels = 0; }),
                   true, false},
        DecodeCase{"rotatable_without_pixels_when_none_asked", S::kClaimed,
                   With(ColourFrame(), [](Frame& f) { f.with_pixels = 0; }),
                   false, true},
        DecodeCase{"pixels_when_none_asked", S::kClaimed, ColourFrame(), false,
                   false},
        DecodeCase{"pixels_of_another_kind", S::kClaimed,
                   With(ColourFrame(), [](Frame& f) { f.bpp = 32; }), true,
                   false},
        DecodeCase{"pixels_flag_not_0_or_1", S::kClaimed,
                   With(ColourFrame(), [](Frame& f) { f.with_pixels = 2; }),
                   true, false},
        DecodeCase{"pitch_not_the_librarys", S::kClaimed,
                   With(ColourFrame(), [](Frame& f) { f.pitch = 15; }), true,
                   false},
        DecodeCase{
            "palette_too_long", S::kClaimed,
            With(ColourFrame(), [](Frame& f) { f.palette_entries = 257; }),
            true, false},
        DecodeCase{"type_unknown", S::kClaimed,
                   With(ColourFrame(), [](Frame& f) { f.type = 99; }), true,
                   false},
        DecodeCase{"no_width", S::kClaimed,
                   With(ColourFrame(), [](Frame& f) { f.width = 0; }), true,
                   false},
        DecodeCase{
            "width_past_int", S::kClaimed,
            With(ColourFrame(), [](Frame& f) { f.width = 0x8000'0000u; }), true,
            false},
        DecodeCase{"unconfined_first", S::kStarted,
                   EncodeUnconfined({ConfinementStep::kSeccomp, ENOSYS}), true,
                   true},
        DecodeCase{"unconfined_after_format", S::kFormatNamed,
                   EncodeUnconfined({ConfinementStep::kSeccomp, ENOSYS}), true,
                   false},
        DecodeCase{"unconfined_no_step", S::kStarted,
                   EncodeUnconfined({static_cast<ConfinementStep>(99), 0}),
                   true, false},
        DecodeCase{"wrong_magic", S::kStarted,
                   With(EncodeNone(), [](Frame& f) { f.magic ^= 1; }), true,
                   false},
        DecodeCase{"kind_0", S::kStarted,
                   With(EncodeNone(), [](Frame& f) { f.kind = 0; }), true,
                   false},
        DecodeCase{"kind_past_the_last", S::kStarted,
                   With(EncodeNone(), [](Frame& f) { f.kind = 6; }), true,
                   false}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
      // Becomes the last part of the test's name, as in
      // Frames/DecodeTest.TakesOnlyWhatTheStepPermits/format_first, so names must be unique and
      // hold only letters, digits and underscores.
      return std::string(info.param.name);
    });

TEST(DecodeFrameTest, GivesBackWhatWasEncoded) {
  BitmapAnswer sent = Colour();
  // The two resolutions differ so that a swap of the axes would show.
  sent.dots_per_meter_x = 2835;
  sent.dots_per_meter_y = 1417;
  sent.palette_entries = 2;
  // Four different bytes reveal any reordering within the entry, and using entry 1 instead of 0
  // shows that the palette is carried beyond its start.
  sent.palette[1] = {1, 2, 3, 4};
  Message message;
  // An assertion that stops the test, since the fields below mean nothing after a refused frame.
  ASSERT_TRUE(DecodeFrame(S::kClaimed, true, EncodeBitmap(sent), message));
  ASSERT_EQ(message.kind, FrameKind::kBitmap);
  const BitmapAnswer& got = message.bitmap;
  EXPECT_EQ(got.kind.type, FIT_BITMAP);
  EXPECT_EQ(got.kind.bpp, 24u);
  EXPECT_EQ(got.kind.width, 5u);
  EXPECT_EQ(got.kind.height, 3u);
  EXPECT_EQ(got.pitch, 16u);
  EXPECT_EQ(got.dots_per_meter_x, 2835u);
  EXPECT_EQ(got.dots_per_meter_y, 1417u);
  EXPECT_TRUE(got.with_pixels);
  EXPECT_EQ(got.bits_address, 0x10000u);
  EXPECT_EQ(got.palette_entries, 2u);
  // RGBQUAD is a plain C struct of four bytes with no operator==, so its bytes are compared.
  EXPECT_EQ(std::memcmp(&got.palette[1], &sent.palette[1], sizeof(RGBQUAD)), 0);

  // The same `message` is decoded into again, so only the part that belongs to the latest frame is
  // looked at.
  ASSERT_TRUE(DecodeFrame(S::kFormatNamed, true, GreyClaim(), message));
  EXPECT_EQ(message.kind, FrameKind::kClaim);
  EXPECT_EQ(message.claim.coding, 3u);
  EXPECT_TRUE(message.claim.with_size);
  EXPECT_EQ(message.claim.kind.width, 640u);
  EXPECT_EQ(message.claim.kind.bpp, 8u);

  ASSERT_TRUE(DecodeFrame(S::kStarted, true,
                          EncodeUnconfined({ConfinementStep::kLandlock, EPERM}),
                          message));
  EXPECT_EQ(message.unconfined.step, ConfinementStep::kLandlock);
  EXPECT_EQ(message.unconfined.error, EPERM);
}

// A header-only read may give a size of 0 or of more bits than any
// format has: a claim without a size, not a malformed one.
TEST(DecodeFrameTest, TakesAnImplausibleClaimedSizeAsNone) {
  Message message;
  // One side of 0 is enough to drop the size, though the width is still 640. The frame itself must
  // be taken, or the read would end over a mere hint.
  ASSERT_TRUE(DecodeFrame(S::kFormatNamed, true,
                          With(GreyClaim(), [](Frame& f) { f.height = 0; }),
                          message));
  EXPECT_FALSE(message.claim.with_size);
  // The library's deepest pixels, four floats or two doubles, have 128 bits, so 129 is the first
  // depth that is too large.
  ASSERT_TRUE(DecodeFrame(S::kFormatNamed, true,
                          With(GreyClaim(), [](Frame& f) { f.bpp = 129; }),
                          message));
  EXPECT_FALSE(message.claim.with_size);
}

// The step returned here is what the next DecodeFrame is given. A format leads to kFormatNamed,
// where a claim is taken; that leads to kClaimed, where a bitmap is taken. A none or unconfined
// frame ends the conversation at once.
TEST(StepAfterTest, FollowsTheOrderOfTheConversation) {
  EXPECT_EQ(StepAfter(FrameKind::kFormat), S::kFormatNamed);
  EXPECT_EQ(StepAfter(FrameKind::kClaim), S::kClaimed);
  EXPECT_EQ(StepAfter(FrameKind::kBitmap), S::kAnswered);
  EXPECT_EQ(StepAfter(FrameKind::kNone), S::kEnded);
  EXPECT_EQ(StepAfter(FrameKind::kUnconfined), S::kEnded);
}

}  // namespace
