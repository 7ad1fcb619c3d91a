#include "welmo/utils/ThrowTrace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace welmo::throwtrace_test {

// Outside an anonymous namespace and exported from the test binary, so the trace can name them.
// The throwing path itself may be split into an unexported cold clone, hence a named caller.
[[gnu::noinline]] int throwFromHere(int value) {
    if (value > 0) {
        throw std::runtime_error("thrown on purpose");
    }
    return value;
}

[[gnu::noinline]] int callsTheThrower(int value) { return throwFromHere(value) * 2; }

TEST(ThrowTraceTest, NamesTheFramesOfTheThrowAfterTheExceptionIsCaught) {
    try {
        callsTheThrower(1);
        FAIL() << "no throw";
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lastThrowFrames().empty());
    const std::string trace = lastThrowTrace();
    EXPECT_EQ(trace.rfind("Stack trace (most recent call first):\n  #0 ", 0), 0u) << trace;
    EXPECT_NE(trace.find("callsTheThrower"), std::string::npos) << trace;
}

TEST(ThrowTraceTest, IsKeptPerThread) {
    try {
        callsTheThrower(1);
    } catch (const std::runtime_error&) {
    }
    std::string otherThread;
    std::thread([&otherThread] { otherThread = lastThrowTrace(); }).join();
    EXPECT_EQ(otherThread, "Stack trace: (not available)");
    EXPECT_NE(lastThrowTrace().find("callsTheThrower"), std::string::npos);
}

}  // namespace welmo::throwtrace_test
