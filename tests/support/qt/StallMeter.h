#pragma once

#include <chrono>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace welmo::test {

// The longest time the calling thread's event loop (the interface thread) did not get round to a
// short repeating timer: how long the window could not answer. Measured from construction or the
// last reset; a figure to log, not to assert on.
class StallMeter {
public:
    static constexpr std::chrono::milliseconds TICK{5};

    StallMeter();

    // The longest gap between two ticks beyond the tick itself, one going on now included.
    std::chrono::milliseconds longest() const;
    void reset();

private:
    QObject _context;
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _lastMs = 0;
    qint64 _longestMs = 0;
};

}  // namespace welmo::test
