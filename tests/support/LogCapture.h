/*
 * Hooks a ring-buffer sink into an existing logger so that a test can read back or count what was
 * logged. The constructor adds the sink to the logger's list, and the destructor takes out that
 * same one.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "welmo/utils/Loggable.h"
#include "welmo/utils/Logging.h"

namespace welmo::test {

// The last 64 messages one object logs, as long as the capture lives (message text only).
class LogCapture {
public:
    explicit LogCapture(const Loggable& source)
        : _logger(logging::getLogger(source.loggerName())),
          _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        // With spdlog's default pattern each entry would carry a time and a level, and the exact
        // match in count() would fail.
        _sink->set_pattern("%v");
        _logger->sinks().push_back(_sink);
    }
    ~LogCapture() { std::erase(_logger->sinks(), _sink); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        auto lines = _sink->last_formatted();
        // The formatter ends each message with a line break, which has to go before whole lines
        // can be compared.
        for (auto& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return lines;
    }
    long count(const std::string& line) const {
        const auto all = lines();
        return std::count(all.begin(), all.end(), line);
    }

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
};

}  // namespace welmo::test
