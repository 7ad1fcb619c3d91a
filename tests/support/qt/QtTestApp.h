#pragma once

#include <chrono>
#include <functional>

#include <QApplication>
#include <gtest/gtest.h>

namespace welmo::test {

// The one QApplication of a test process, created on first use on the offscreen platform (unless
// QT_QPA_PLATFORM names another). Tests that build their own application object (WelmoQtApp) must
// not call this in the same process.
QApplication& qtApp();

// Base fixture for tests that need the QApplication.
class QtTest : public ::testing::Test {
protected:
    void SetUp() override { qtApp(); }
};

// Runs the event loop of the calling thread until `condition` holds or `timeout` passes; returns
// the last value of `condition`.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace welmo::test
