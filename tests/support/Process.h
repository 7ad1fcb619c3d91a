#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace welmo::test {

struct ProcessOptions {
    std::vector<std::string> args;
    // Set on top of the test's own environment; an empty optional removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    // Working directory of the child; empty keeps the test's.
    std::filesystem::path cwd;
    // Written to the child's standard input, which is then closed.
    std::string input;
    // A child still running after this long is killed (SIGKILL) and reported as timed out.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct ProcessResult {
    // Exit status when the child exited, -1 when a signal ended it.
    int exitCode = -1;
    // The signal that ended the child, 0 when it exited.
    int termSignal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;

    bool exited() const { return termSignal == 0 && !timedOut; }
    // For failure messages: status, signal and both outputs.
    std::string describe() const;
};

// A child process whose standard output and error are captured while it runs.
// The destructor kills (SIGKILL) and reaps a child that is still running.
class Process {
public:
    Process(const std::filesystem::path& executable, ProcessOptions options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const;
    bool running();
    void signal(int signum);

    // Output captured so far.
    std::string out() const;
    std::string err() const;

    // Waits until `predicate` holds (checked every 20 ms) or `limit` passes; true when it held.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit);
    // Waits for the child to end, killing it when `limit` (default: the options' timeout, counted
    // from the start) passes first, and returns its status with everything it wrote.
    ProcessResult wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    struct State;
    std::unique_ptr<State> _state;
};

// Runs `executable` to its end (or its time limit) and returns status and output.
ProcessResult runProcess(const std::filesystem::path& executable, ProcessOptions options = {});

// A fresh, empty directory under the system temporary folder, removed with its contents on destruction.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "welmo-test-");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

}  // namespace welmo::test
