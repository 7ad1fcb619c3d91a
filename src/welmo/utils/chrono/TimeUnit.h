#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <spdlog/fmt/fmt.h>

namespace welmo {

// An operand of the wrong type. Wrong operand types are rejected at compile time, so this is left
// for values that no count can hold (a real number that is not finite, a result out of range).
class TimeUnitTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A whole-number count tied to a named unit. Values are immutable: every operation returns a new one.
// Operands are converted into the left-hand operand's unit, exactly, rounding down towards -inf.
class TimeUnit {
public:
    using NumericValue = std::int64_t;

    // Seconds per unit as an exact fraction, so that conversions never lose precision.
    struct ConvFactor {
        std::int64_t num = 1;
        std::int64_t den = 1;

        constexpr double toDouble() const { return static_cast<double>(num) / static_cast<double>(den); }
        constexpr ConvFactor times(std::int64_t n) const { return reduced(num * n, den); }
        constexpr ConvFactor dividedBy(std::int64_t n) const { return reduced(num, den * n); }
        constexpr bool operator==(const ConvFactor& other) const { return num == other.num && den == other.den; }

    private:
        static constexpr ConvFactor reduced(std::int64_t n, std::int64_t d) {
            const std::int64_t g = std::gcd(n, d);
            return ConvFactor{n / g, d / g};
        }
    };

    struct Params {
        std::string_view name;
        ConvFactor convFactor;
    };

    class Type;

    static constexpr NumericValue DEFAULT_VALUE = 0;

    // Zero seconds, so that records holding a value can be default-built.
    constexpr TimeUnit();

    constexpr explicit TimeUnit(const Params& params) : _params(params), _value(DEFAULT_VALUE) {}

    template <typename V>
        requires std::integral<V> || std::floating_point<V> || std::same_as<std::remove_cvref_t<V>, TimeUnit>
    constexpr TimeUnit(const Params& params, const V& value) : _params(params), _value(convert(params, value)) {}

    constexpr std::string_view name() const { return _params.name; }
    constexpr ConvFactor convFactor() const { return _params.convFactor; }
    constexpr NumericValue value() const { return _value; }
    constexpr const Params& params() const { return _params; }
    constexpr explicit operator NumericValue() const { return _value; }

    // A value stands in for its unit: builds a new value of the same unit.
    constexpr TimeUnit operator()() const { return TimeUnit(_params); }
    template <typename V>
        requires std::integral<V> || std::floating_point<V> || std::same_as<std::remove_cvref_t<V>, TimeUnit>
    constexpr TimeUnit operator()(const V& value) const {
        return TimeUnit(_params, value);
    }

    // "Seconds(5)"
    std::string toString() const { return std::string(_params.name) + "(" + std::to_string(_value) + ")"; }
    // "<TimeUnit(Seconds=5) at 0x7ffd...>"
    std::string debugString() const {
        char address[2 + 2 * sizeof(void*) + 1];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
        return "<TimeUnit(" + std::string(_params.name) + "=" + std::to_string(_value) + ") at " + address + ">";
    }

    template <std::integral I>
    constexpr TimeUnit operator+(I count) const {
        return withValue(checked(static_cast<__int128>(_value) + static_cast<__int128>(count)));
    }
    constexpr TimeUnit operator+(const TimeUnit& other) const {
        return withValue(checked(static_cast<__int128>(_value) + convert(_params, other)));
    }
    // Real numbers are accepted by construction and comparison, never by arithmetic.
    template <std::floating_point F>
    TimeUnit operator+(F) const = delete;
    template <std::floating_point F>
    TimeUnit operator-(F) const = delete;

    constexpr TimeUnit operator-() const { return withValue(checked(-static_cast<__int128>(_value))); }
    // a - b is a + (-b): b is negated in its own unit before it is converted.
    template <std::integral I>
    constexpr TimeUnit operator-(I count) const {
        return withValue(checked(static_cast<__int128>(_value) - static_cast<__int128>(count)));
    }
    constexpr TimeUnit operator-(const TimeUnit& other) const { return *this + (-other); }

    // Comparisons convert the right operand into this unit, so they are not symmetric across units:
    // Seconds(1) == Milliseconds(1500) holds, Milliseconds(1500) == Seconds(1) does not.
    template <typename V>
        requires std::integral<V> || std::floating_point<V> || std::same_as<V, TimeUnit>
    constexpr bool operator==(const V& other) const {
        return _value == convert(_params, other);
    }
    template <typename V>
        requires std::integral<V> || std::floating_point<V> || std::same_as<V, TimeUnit>
    constexpr bool operator!=(const V& other) const {
        return !(*this == other);
    }
    template <typename V>
        requires std::integral<V> || std::floating_point<V> || std::same_as<V, TimeUnit>
    constexpr bool operator>(const V& other) const {
        return _value > convert(_params, other);
    }
    template <typename V>
        requires std::integral<V> || std::floating_point<V> || std::same_as<V, TimeUnit>
    constexpr bool operator<(const V& other) const {
        return !(*this > other) && !(*this == other);
    }
    template <typename V>
        requires std::integral<V> || std::floating_point<V> || std::same_as<V, TimeUnit>
    constexpr bool operator<=(const V& other) const {
        return !(*this > other);
    }
    template <typename V>
        requires std::integral<V> || std::floating_point<V> || std::same_as<V, TimeUnit>
    constexpr bool operator>=(const V& other) const {
        return *this > other || *this == other;
    }

private:
    static constexpr NumericValue checked(__int128 v) {
        if (v > std::numeric_limits<NumericValue>::max() || v < std::numeric_limits<NumericValue>::min()) {
            throw std::out_of_range("TimeUnit count out of range");
        }
        return static_cast<NumericValue>(v);
    }

    static constexpr __int128 floorDiv(__int128 a, __int128 b) {
        __int128 q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0))) {
            --q;
        }
        return q;
    }

    template <std::integral I>
    static constexpr NumericValue convert(const Params&, I value) {
        return checked(static_cast<__int128>(value));
    }

    template <std::floating_point F>
    static constexpr NumericValue convert(const Params& target, F value) {
        // NaN fails both comparisons, infinities and huge values fail one of them.
        if (!(value >= static_cast<F>(-9.2e18) && value <= static_cast<F>(9.2e18))) {
            throw TimeUnitTypeError("Cannot create '" + std::string(target.name) + "' from a real number out of range!");
        }
        auto truncated = static_cast<NumericValue>(value);
        if (static_cast<F>(truncated) > value) {
            --truncated;
        }
        return truncated;
    }

    static constexpr NumericValue convert(const Params& target, const TimeUnit& other) {
        const ConvFactor& from = other._params.convFactor;
        const ConvFactor& to = target.convFactor;
        // value * (from.num / from.den) / (to.num / to.den)
        const __int128 numerator = static_cast<__int128>(other._value) * from.num * to.den;
        const __int128 denominator = static_cast<__int128>(from.den) * to.num;
        return checked(floorDiv(numerator, denominator));
    }

    constexpr TimeUnit withValue(NumericValue v) const { return TimeUnit(_params, v); }

    Params _params;
    NumericValue _value;
};

// A unit: builds values of its unit when called, for example Seconds(10) or Seconds().
class TimeUnit::Type {
public:
    constexpr Type(std::string_view name, ConvFactor convFactor)
        : _prototype(Params{name, convFactor}) {}

    constexpr TimeUnit operator()() const { return _prototype(); }
    template <typename V>
        requires std::integral<V> || std::floating_point<V> || std::same_as<std::remove_cvref_t<V>, TimeUnit>
    constexpr TimeUnit operator()(const V& value) const {
        return _prototype(value);
    }

    constexpr std::string_view name() const { return _prototype.name(); }
    constexpr ConvFactor convFactor() const { return _prototype.convFactor(); }
    constexpr const Params& params() const { return _prototype.params(); }

private:
    TimeUnit _prototype;
};

inline constexpr TimeUnit::Type Seconds{"Seconds", TimeUnit::ConvFactor{1, 1}};
inline constexpr TimeUnit::Type Milliseconds{"Milliseconds", Seconds.convFactor().dividedBy(1000)};
inline constexpr TimeUnit::Type Microseconds{"Microseconds", Milliseconds.convFactor().dividedBy(1000)};
inline constexpr TimeUnit::Type Nanoseconds{"Nanoseconds", Microseconds.convFactor().dividedBy(1000)};
inline constexpr TimeUnit::Type Minutes{"Minutes", Seconds.convFactor().times(60)};
inline constexpr TimeUnit::Type Hours{"Hours", Minutes.convFactor().times(60)};
inline constexpr TimeUnit::Type Days{"Days", Hours.convFactor().times(24)};
inline constexpr TimeUnit::Type Weeks{"Weeks", Days.convFactor().times(7)};

constexpr TimeUnit::TimeUnit() : TimeUnit(Seconds.params()) {}

inline std::ostream& operator<<(std::ostream& out, const TimeUnit& value) { return out << value.toString(); }

}  // namespace welmo

// Log lines show the text form: log()->info("at {}", position) gives "at Seconds(5)".
template <>
struct fmt::formatter<welmo::TimeUnit> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const welmo::TimeUnit& value, FormatContext& ctx) const {
        const std::string text = value.toString();
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};
