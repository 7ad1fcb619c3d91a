/*
 * Checks that a logger's name starts with the most derived class and an address, differs between
 * objects, and that repeated log() calls return the same logger.
 */
#include <gtest/gtest.h>

#include "welmo/utils/Loggable.h"

namespace welmo {
namespace {

struct Sample : Loggable {};
struct OtherSample : Loggable {};

TEST(Loggable, NamesTheMostDerivedClassAndTheObject) {
    Sample a;
    Sample b;
    OtherSample c;
    EXPECT_EQ(a.log()->name().rfind("Sample:(0x", 0), 0u) << a.log()->name();
    EXPECT_EQ(c.log()->name().rfind("OtherSample:(0x", 0), 0u);
    EXPECT_NE(a.log()->name(), b.log()->name());
    EXPECT_EQ(a.log(), a.log());
}

}  // namespace
}  // namespace welmo
