// Delay from InterfaceScheduler::schedule on a worker thread to the task running on the interface
// thread: median, 99th percentile and maximum, for tasks handed over one at a time (each waits for
// the previous to run) and for a burst scheduled as fast as two threads can.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "welmo/interface/qt5/service/InterfaceScheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PACED_TASKS = 5000;
constexpr int BURST_TASKS_PER_THREAD = 10000;

struct Stats {
    double median;
    double p99;
    double max;
};

Stats summarise(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    return {at(0.5), at(0.99), micros.back()};
}

void print(const char* name, std::size_t n, const Stats& s) {
    std::printf("%-28s tasks=%-6zu median=%8.1f us   p99=%8.1f us   max=%8.1f us\n", name, n, s.median, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    welmo::InterfaceScheduler scheduler;

    std::vector<double> paced(PACED_TASKS);
    std::vector<double> burst(2 * BURST_TASKS_PER_THREAD);

    double burstMillis = 0;
    std::thread driver([&] {
        // One at a time: the next task is scheduled once the previous one has run.
        for (int i = 0; i < PACED_TASKS; ++i) {
            std::atomic<bool> done{false};
            const auto start = Clock::now();
            scheduler.schedule([&, i, start] {
                paced[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                done = true;
            });
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (!done && Clock::now() < deadline) {
                std::this_thread::yield();
            }
            // Let the loop go back to sleep now and then, as between real hand-overs.
            if (i % 8 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }

        // A burst from two threads: the delay includes the wait behind the tasks ahead.
        std::atomic<int> ran{0};
        const auto burstStart = Clock::now();
        auto produce = [&](int offset) {
            for (int i = 0; i < BURST_TASKS_PER_THREAD; ++i) {
                const auto start = Clock::now();
                scheduler.schedule([&, slot = offset + i, start] {
                    burst[slot] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                    ++ran;
                });
            }
        };
        std::thread second(produce, BURST_TASKS_PER_THREAD);
        produce(0);
        second.join();
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (ran < 2 * BURST_TASKS_PER_THREAD && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        burstMillis = std::chrono::duration<double, std::milli>(Clock::now() - burstStart).count();
        scheduler.schedule([] { QCoreApplication::quit(); });
    });

    // A bound on the whole run, should a task never come.
    QTimer::singleShot(std::chrono::seconds(60), [] { QCoreApplication::exit(2); });
    const int code = QApplication::exec();
    driver.join();
    if (code != 0) {
        std::fprintf(stderr, "the run did not finish in time\n");
        return code;
    }
    print("one at a time", paced.size(), summarise(paced));
    print("burst from two threads", burst.size(), summarise(burst));
    std::printf("burst drained in %.1f ms (%.0f tasks/s)\n", burstMillis, burst.size() / (burstMillis / 1000.0));
    return 0;
}
