/*
 * Pins down how Resolution compares, shrinks to a limit, prints and hashes. Comparison is the
 * unusual part: one smaller dimension is enough to make a size less than another, so two sizes can
 * each be less than the other. Shrinking keeps the aspect ratio and never enlarges.
 */
#include "welmo/media/processing/Resolution.h"

#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace welmo {
namespace {

// Only resolutions compare with resolutions.
template <typename T>
concept ComparableWithResolution = requires(Resolution r, T other) { r < other; };
// Evaluated by the compiler: an implicit conversion that let a number or a string into a
// comparison would stop the build.
static_assert(ComparableWithResolution<Resolution>);
static_assert(!ComparableWithResolution<int>);
static_assert(!ComparableWithResolution<std::string>);
static_assert(!ComparableWithResolution<double>);

// The four results are written out because they do not follow from swapping the operands: 2560x800
// is less than 1920x1080 by its height, and 1920x1080 is less than 2560x800 by its width.
struct OrderCase {
    Resolution a;
    Resolution b;
    bool less, greater, lessOrEqual, greaterOrEqual;
};

TEST(ResolutionTest, PartialOrdering) {
    const OrderCase cases[] = {
        {{1920, 1080}, FULL_HD, false, false, true, true},
        {{1920, 1200}, FULL_HD, false, true, false, true},
        {{2560, 1080}, FULL_HD, false, true, false, true},
        {{3840, 2160}, FULL_HD, false, true, false, true},
        {{2560, 800}, FULL_HD, true, false, true, false},  // wider but less tall
        {{1440, 1440}, FULL_HD, true, false, true, false},
        {FULL_HD, {2560, 800}, true, false, true, false},  // and the other way round too
        {{1280, 720}, FULL_HD, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.a > c.b, c.greater);
        EXPECT_EQ(c.a <= c.b, c.lessOrEqual);
        EXPECT_EQ(c.a >= c.b, c.greaterOrEqual);
    }
    EXPECT_EQ(Resolution(1920, 1080), FULL_HD);
    EXPECT_NE(Resolution(1080, 1920), FULL_HD);
}

TEST(ResolutionTest, ShrinkToFit) {
    // The smaller of the two factors wins and fractions are cut off. For 3996x2160 they are
    // 1920/3996 = 0.4805 and 1080/2160 = 0.5, so the height becomes 1037.8 and then 1037. 0x0 has
    // to come back unchanged.
    const std::pair<Resolution, Resolution> cases[] = {
        {{3840, 2160}, {1920, 1080}}, {{2560, 1440}, {1920, 1080}}, {{1920, 1080}, {1920, 1080}},
        {{1280, 720}, {1280, 720}},   {{1440, 1920}, {810, 1080}},   {{3996, 2160}, {1920, 1037}},
        {{4096, 1716}, {1920, 804}},  {{1920, 500}, {1920, 500}},    {{0, 0}, {0, 0}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(input.shrinkToFit(FULL_HD), expected) << input;
    }
}

TEST(ResolutionTest, TextFormAndHashing) {
    EXPECT_EQ(FULL_HD.toString(), "1920x1080");
    std::unordered_set<Resolution> sizes{{1920, 1080}, {1080, 1920}, FULL_HD};
    // FULL_HD equals the first entry and is dropped, while the swapped size stays as a second one.
    EXPECT_EQ(sizes.size(), 2u);
    EXPECT_TRUE(sizes.contains(Resolution(1080, 1920)));
}

}  // namespace
}  // namespace welmo
