/*
 * Routes log records through one shared distributing sink. getLogger gives that sink to each
 * logger it creates, so changing the sinks inside it also redirects loggers that already exist. It
 * starts out holding only an in-memory sink for early warnings and errors; configure replays those
 * into the real sinks and swaps them in, and reset puts a new in-memory sink back. The registry
 * mutex serialises these three functions, while the sinks guard themselves with their own mutexes.
 */
#include "welmo/utils/Logging.h"

#include <atomic>
#include <mutex>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "welmo/utils/RotatingFileSink.h"

namespace welmo::logging {
namespace {

// Shared by all threads, hence atomic; the name below belongs to one thread and needs no lock.
std::atomic<int> g_unnamedThreads{0};
thread_local std::string t_threadName;

// Writes the name of the thread that runs the formatting, looked up afresh for each record.
class ThreadNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string& name = threadName();
        dest.append(name.data(), name.data() + name.size());
    }
    // A pattern_formatter clones its custom flags when it is itself cloned, so each flag must be
    // able to make a new copy of itself.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadNameFlag>(); }
};

// Upper-case level name, left-aligned, padded with blanks or cut to exactly 8 characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* name = "NOTSET";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: break;
        }
        std::string padded(name);
        // "INFO" gains four blanks here, while "CRITICAL" already fills the 8 characters.
        padded.resize(8, ' ');
        dest.append(padded.data(), padded.data() + padded.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> makeFormatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flags must be added before set_pattern, which compiles the pattern and looks up the
    // custom flags while doing so.
    formatter->add_flag<ThreadNameFlag>('*').add_flag<LevelFlag>('&').set_pattern(LINE_PATTERN);
    return formatter;
}

// Until `configure` runs there is no log file. Warnings and errors met meanwhile (while the
// services are built) are kept here and written out once the sinks exist.
class EarlySink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Bounds the memory used before configuration. Once it is full, the earliest records are kept
    // and later ones dropped.
    static constexpr std::size_t MAX_RECORDS = 1000;

    // Takes the same mutex that base_sink holds around sink_it_, so no record can be added while
    // the list is moved out.
    std::vector<spdlog::details::log_msg_buffer> take() {
        std::lock_guard lock(mutex_);
        return std::move(_records);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level >= spdlog::level::warn && _records.size() < MAX_RECORDS) {
            // A log_msg only refers to text owned by the caller; log_msg_buffer copies it, so the
            // record outlives the logging call.
            _records.emplace_back(msg);
        }
    }
    void flush_() override {}

private:
    std::vector<spdlog::details::log_msg_buffer> _records;
};

struct Registry {
    std::mutex mutex;
    // Also a member of the sink list below. It is null once configure has run, which is how a
    // later call knows there is nothing to replay.
    std::shared_ptr<EarlySink> early = std::make_shared<EarlySink>();
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
        std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{early});
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: loggers may log during exit
    return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> getLogger(const std::string& name) {
    auto& reg = registry();
    // Held across lookup and registration: register_logger throws on a name already taken, which
    // two threads asking for the same new name could otherwise cause.
    std::lock_guard lock(reg.mutex);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(name, reg.sinks);
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

void configure(const std::filesystem::path& logFile, bool debug) {
    auto& reg = registry();
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    // The new sinks are built before the lock is taken and the registry touched. If the log file
    // cannot be opened, the exception leaves the previous sinks in place.
    sinks.push_back(std::make_shared<RotatingFileSink>(logFile, LOG_MAX_BYTES, LOG_BACKUP_COUNT));
    if (debug) {
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    for (auto& sink : sinks) {
        // Each sink owns its formatter, so one is made per sink. This happens before the replay so
        // that the early records get the same line format.
        sink->set_formatter(makeFormatter());
        sink->set_level(spdlog::level::info);
    }
    std::lock_guard lock(reg.mutex);
    if (reg.early) {
        for (const auto& record : reg.early->take()) {
            for (auto& sink : sinks) {
                sink->log(record);
            }
        }
        reg.early.reset();
    }
    reg.sinks->set_sinks(std::move(sinks));
}

// Loggers already registered stay valid, because they hold the distributing sink and not the sinks
// inside it.
void reset() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.early = std::make_shared<EarlySink>();
    reg.sinks->set_sinks({reg.early});
}

void setThreadName(const std::string& name) { t_threadName = name; }

// The reference is to the calling thread's own string: it ends with the thread, and setThreadName
// changes what it shows.
const std::string& threadName() {
    if (t_threadName.empty()) {
        // The number is taken only when a name is first needed, starting at "thread-1". Setting an
        // empty name makes the next call pick a new number.
        t_threadName = "thread-" + std::to_string(++g_unnamedThreads);
    }
    return t_threadName;
}

}  // namespace welmo::logging
