/*
 * Pins down the integer time arithmetic of TimeUnit, first at compile time and then in
 * table-driven tests. Units such as Seconds are callable objects that build a TimeUnit from a
 * number or from another TimeUnit, converting through their factors and rounding down. Arithmetic
 * and comparison bring the right operand to the left one's unit, so operand order matters.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {
namespace {

// Wrong operand types do not compile.
static_assert(!std::is_constructible_v<TimeUnit, TimeUnit::Params, std::string>);
static_assert(!std::is_constructible_v<TimeUnit, TimeUnit::Params, const char*>);
static_assert(!std::is_invocable_v<decltype(Seconds), std::string>);
static_assert(!std::is_invocable_v<decltype(Seconds), const char*>);
static_assert(std::is_invocable_v<decltype(Seconds), int>);
static_assert(std::is_invocable_v<decltype(Seconds), double>);
static_assert(std::is_invocable_v<decltype(Seconds), bool>);
static_assert(std::is_invocable_v<decltype(Seconds), TimeUnit>);
// An invalid expression makes the concept false instead of stopping the build, which lets the
// assertions below check that an operator is missing.
template <typename T>
concept Addable = requires(TimeUnit a, T b) { a + b; };
template <typename T>
concept Subtractable = requires(TimeUnit a, T b) { a - b; };
// One missing operator among the three is enough to make this false.
template <typename T>
concept Comparable = requires(TimeUnit a, T b) { a == b; a < b; a >= b; };
static_assert(Addable<int> && Addable<long long> && Addable<TimeUnit>);
// Floating-point operands are refused for addition and subtraction, yet accepted by the
// comparisons.
static_assert(!Addable<double> && !Addable<float> && !Addable<std::string> && !Addable<const char*>);
static_assert(!Subtractable<double> && Subtractable<int>);
static_assert(Comparable<int> && Comparable<double> && Comparable<TimeUnit>);
static_assert(!Comparable<std::string> && !Comparable<const char*>);
// Conversions are usable at compile time.
static_assert(Seconds(Milliseconds(2500)).value() == 2);
// Plain integer division would truncate -1/1000 to 0, so this holds only if negative values round
// down.
static_assert(Seconds(Milliseconds(-1)).value() == -1);

TEST(TimeUnit, UnitsHaveTheirNamesAndExactFactors) {
    struct Row {
        const TimeUnit::Type& unit;
        const char* name;
        long long num;
        long long den;
    };
    // Each factor is the unit's length in seconds as an exact fraction: num is above 1 for units
    // longer than a second, den for shorter ones.
    const Row rows[] = {
        {Seconds, "Seconds", 1, 1},
        {Milliseconds, "Milliseconds", 1, 1000},
        {Microseconds, "Microseconds", 1, 1'000'000},
        {Nanoseconds, "Nanoseconds", 1, 1'000'000'000},
        {Minutes, "Minutes", 60, 1},
        {Hours, "Hours", 3600, 1},
        {Days, "Days", 86'400, 1},
        {Weeks, "Weeks", 604'800, 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.unit.name(), row.name);
        EXPECT_EQ(row.unit.convFactor().num, row.num) << row.name;
        EXPECT_EQ(row.unit.convFactor().den, row.den) << row.name;
        // Calling a unit without an argument gives zero of that unit.
        EXPECT_EQ(row.unit().value(), 0) << row.name;
        EXPECT_EQ(row.unit().name(), row.name);
    }
    EXPECT_DOUBLE_EQ(Milliseconds.convFactor().toDouble(), 0.001);
}

TEST(TimeUnit, ConvertsOnConstructionRoundingDown) {
    struct Row {
        TimeUnit built;
        long long expected;
    };
    // Rounding goes towards minus infinity, for doubles as well: 3.9 becomes 3, but -0.5 becomes
    // -1. In the last row an existing value is called like a unit: it lends only its unit, so the
    // 5 is dropped and 9999 ms become 9 s.
    const Row rows[] = {
        {Seconds(), 0},
        {Seconds(Microseconds(1'999'999)), 1},
        {Microseconds(Seconds(3)), 3'000'000},
        {Seconds(Milliseconds(2500)), 2},
        {Seconds(Milliseconds(-1)), -1},
        {Minutes(Seconds(90)), 1},
        {Milliseconds(Microseconds(7000)), 7},
        {Seconds(Nanoseconds(1'000'000'000)), 1},
        {Nanoseconds(Weeks(2)), 2LL * 604'800 * 1'000'000'000},
        {Weeks(Days(13)), 1},
        {Seconds(3.9), 3},
        {Seconds(-0.5), -1},
        {Seconds(-2.0), -2},
        {Seconds(true), 1},
        {Seconds(7), 7},
        {Seconds(5)(Milliseconds(9999)), 9},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].built.value(), rows[i].expected) << "row " << i;
    }
    // The cast yields the count in the value's own unit, here milliseconds, not seconds.
    EXPECT_EQ(static_cast<TimeUnit::NumericValue>(Milliseconds(Seconds(1))), 1000);
    EXPECT_EQ(TimeUnit().name(), "Seconds");
}

TEST(TimeUnit, NonFiniteOrHugeValuesAreRefused) {
    // NaN and infinity have no integer value and raise a different exception type from the
    // overflows below.
    EXPECT_THROW(Seconds(std::numeric_limits<double>::quiet_NaN()), TimeUnitTypeError);
    EXPECT_THROW(Seconds(std::numeric_limits<double>::infinity()), TimeUnitTypeError);
    // The week count itself fits in a long long; multiplying it up to nanoseconds does not.
    EXPECT_THROW(Nanoseconds(Weeks(std::numeric_limits<long long>::max() / 1000)), std::out_of_range);
    EXPECT_THROW(Seconds(std::numeric_limits<long long>::max()) + 1, std::out_of_range);
}

TEST(TimeUnit, ArithmeticKeepsTheLeftUnit) {
    struct Row {
        TimeUnit result;
        const char* text;
    };
    // Subtraction rounds the exact difference, not the right operand: 10 s - 1 ms is 9.999 s and
    // gives 9, whereas rounding 1 ms to 0 s first would give 10.
    const Row rows[] = {
        {Seconds(10) + 5, "Seconds(15)"},
        {Seconds(10) - Seconds(15), "Seconds(-5)"},
        {Seconds(10) - Milliseconds(1), "Seconds(9)"},
        {Seconds(10) - Milliseconds(1500), "Seconds(8)"},
        {Seconds(10) + Milliseconds(1500), "Seconds(11)"},
        {Milliseconds(10) + Seconds(1), "Milliseconds(1010)"},
        {Seconds(10) - 3, "Seconds(7)"},
        {-Minutes(2), "Minutes(-2)"},
        {Minutes(Seconds(150)), "Minutes(2)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.result.toString(), row.text);
    }
}

TEST(TimeUnit, ComparisonConvertsTheRightOperand) {
    // Equality is not symmetric across units: 1500 ms round down to 1 s on the right, but 1 s
    // becomes 1000 ms when the left side is in milliseconds.
    EXPECT_TRUE(Seconds(1) == Milliseconds(1500));
    EXPECT_FALSE(Milliseconds(1500) == Seconds(1));
    EXPECT_TRUE(Milliseconds(1500) != Seconds(1));
    EXPECT_TRUE(Seconds(5) == 5.7);
    EXPECT_TRUE(Seconds(5) > 4.5);
    // Doubles are rounded down before comparing, so 5.9 counts as 5 and is equal, not greater.
    EXPECT_FALSE(Seconds(5) < 5.9);
    EXPECT_TRUE(Seconds(5) <= 5.9);
    EXPECT_TRUE(Seconds(5) >= 5);
    EXPECT_TRUE(Seconds(4) < 5);
    EXPECT_TRUE(Seconds(2) > Milliseconds(1999));
    // 1999 ms become 1 s, so the two sides are equal: > fails and >= holds.
    EXPECT_FALSE(Seconds(1) > Milliseconds(1999));
    EXPECT_TRUE(Seconds(1) >= Milliseconds(1999));
    EXPECT_TRUE(Minutes(1) < Seconds(120));
    EXPECT_FALSE(Minutes(1) < Seconds(119));  // 119 s are 1 min
}

TEST(TimeUnit, TextForms) {
    const TimeUnit five = Seconds(5);
    EXPECT_EQ(five.toString(), "Seconds(5)");
    EXPECT_EQ(fmt::format("at {}", five), "at Seconds(5)");
    std::ostringstream out;
    out << Microseconds(-3);
    EXPECT_EQ(out.str(), "Microseconds(-3)");
    const std::string debug = five.debugString();
    // The address differs between runs, so only the text before it and the closing bracket are
    // checked.
    EXPECT_EQ(debug.rfind("<TimeUnit(Seconds=5) at 0x", 0), 0u) << debug;
    EXPECT_EQ(debug.back(), '>');
}

}  // namespace
}  // namespace welmo
