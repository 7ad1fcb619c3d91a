#include "support/qt/StallMeter.h"

#include <algorithm>

namespace welmo::test {

StallMeter::StallMeter() {
    _clock.start();
    _timer.setInterval(static_cast<int>(TICK.count()));
    _timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_timer, &QTimer::timeout, &_context, [this] {
        const qint64 now = _clock.elapsed();
        const qint64 stall = now - _lastMs - TICK.count();
        _longestMs = std::max(_longestMs, stall);
        _lastMs = now;
    });
    _timer.start();
    _lastMs = _clock.elapsed();
}

std::chrono::milliseconds StallMeter::longest() const {
    // A stall that just ended is seen by the next tick, which may not have come yet.
    const qint64 ongoing = _clock.elapsed() - _lastMs - TICK.count();
    return std::chrono::milliseconds(std::max(_longestMs, ongoing));
}

void StallMeter::reset() {
    _lastMs = _clock.elapsed();
    _longestMs = 0;
}

}  // namespace welmo::test
