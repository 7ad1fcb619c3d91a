/*
 * Starts a child process with posix_spawn, feeds its standard input and collects its output while
 * the test goes on. The constructor makes the pipes and starts a reader thread, which from then on
 * is the only one to touch the pipe ends in State; the output strings are shared under a mutex.
 * Exit is noticed by polling waitpid through tryReap. Both wait() and the destructor first reap
 * the child and then join the reader, so the output is complete before it is copied and State
 * outlives the thread.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace welmo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Setting -1 marks the descriptor as closed, so a second call does nothing and readLoop leaves it
// out of the next poll.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Starts from the test's own environment. An override with a value adds or replaces a variable,
// and one without a value removes it.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto eq = text.find('=');
        // Split at the first equals sign, so "A=b=c" is the name A with the value "b=c".
        if (eq != std::string::npos) {
            merged[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : overrides) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) {
        result.push_back(name + "=" + value);
    }
    return result;
}

}  // namespace

std::string ProcessResult::describe() const {
    std::string text = "exit code " + std::to_string(exitCode);
    if (termSignal != 0) {
        text += ", signal " + std::to_string(termSignal);
    }
    if (timedOut) {
        text += ", timed out";
    }
    return text + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
}

// The reader thread holds a plain pointer to this object, so it must stay at one address until
// finishReading() has joined the thread.
struct Process::State {
    pid_t pid = -1;
    Clock::time_point started;
    std::chrono::milliseconds timeout{};
    // The raw waitpid status, to be read with the WIF macros; it means something only once reaped
    // is true.
    int status = 0;
    bool reaped = false;
    bool timedOut = false;

    // Guards out and err, which the reader appends to while the test may be copying them.
    mutable std::mutex mutex;
    std::string out;
    std::string err;
    std::string input;
    int outFd = -1;
    int errFd = -1;
    int inFd = -1;
    std::atomic<bool> stopReading{false};
    std::thread reader;

    // Drains both pipes (and feeds stdin) until both outputs reach end of file or we are told to stop.
    void readLoop() {
        // A child that exits before reading its input must not kill the test with SIGPIPE.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // Blocked for this thread alone. Writing to a closed pipe then fails with EPIPE, and the
        // loop closes inFd.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        std::optional<Clock::time_point> drainDeadline;
        char buffer[65536];
        std::size_t written = 0;
        while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
            pollfd fds[3];
            // Points at the member behind each poll entry, so that closing through it also updates
            // outFd, errFd or inFd.
            int* owners[3];
            nfds_t count = 0;
            for (int* fd : {&outFd, &errFd}) {
                if (*fd >= 0) {
                    fds[count] = pollfd{*fd, POLLIN, 0};
                    owners[count++] = fd;
                }
            }
            if (inFd >= 0) {
                fds[count] = pollfd{inFd, POLLOUT, 0};
                owners[count++] = &inFd;
            }
            // The 50 ms limit lets the loop notice stopReading even when the child's pipes stay
            // silent.
            const int ready = ::poll(fds, count, 50);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            // revents is read only if poll reported something; after a timeout or an interrupted
            // call the entries are left alone.
            for (nfds_t i = 0; ready > 0 && i < count; ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                if (owners[i] == &inFd) {
                    ssize_t n = written < input.size()
                                    ? ::write(inFd, input.data() + written, input.size() - written)
                                    : 0;
                    if (n > 0) {
                        written += static_cast<std::size_t>(n);
                    }
                    // Closing is how the child learns that its input has ended. A failed write
                    // ends the feeding as well.
                    if (n <= 0 || written >= input.size()) {
                        closeFd(inFd);
                    }
                    continue;
                }
                ssize_t n = ::read(*owners[i], buffer, sizeof buffer);
                if (n > 0) {
                    // Locked only for the append, not during poll or read, so out() and err()
                    // never wait for the child.
                    std::lock_guard lock(mutex);
                    (owners[i] == &outFd ? out : err).append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    closeFd(*owners[i]);
                }
            }
            if (stopReading) {
                // The child is gone; a grandchild may still hold the pipes, so stop when they go quiet.
                if (!drainDeadline) {
                    drainDeadline = Clock::now() + std::chrono::seconds(2);
                }
                // Data that is already in the pipes is still read. The loop ends at the first
                // quiet 50 ms, or after two seconds if a grandchild keeps writing.
                if (ready == 0 || Clock::now() >= *drainDeadline) {
                    break;
                }
            }
        }
        closeFd(outFd);
        closeFd(errFd);
        closeFd(inFd);
    }

    // True once the child's exit status has been collected. waitpid can deliver it only once, so
    // it is stored and later calls answer from the flag. With block set, the call waits for the
    // exit.
    bool tryReap(bool block) {
        if (reaped) {
            return true;
        }
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            status = st;
            reaped = true;
        }
        return reaped;
    }

    void finishReading() {
        stopReading = true;
        if (reader.joinable()) {
            reader.join();
        }
    }
};

Process::Process(const std::filesystem::path& executable, ProcessOptions options) : _state(std::make_unique<State>()) {
    int outPipe[2], errPipe[2], inPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 0, 1 and 2
    // do not carry the flag. A child that inherited the write end of its own input would never see
    // that input end.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    // The child starts with default signal dispositions and an empty mask, whatever the test set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argStrings{executable.string()};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // Pointers are taken only after argStrings is complete, since a growing vector would move its
    // strings. The list and its strings must stay alive until posix_spawn returns.
    for (auto& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = buildEnvironment(options.env);
    std::vector<char*> envp;
    for (auto& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so rc goes into the
    // exception.
    const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's pipe ends are closed next, whether or not the spawn worked. As long as the
    // parent held a write end, the reader would never reach end of file.
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(inPipe[0]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        ::close(inPipe[1]);
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + executable.string());
    }
    auto& s = *_state;
    s.pid = pid;
    s.started = Clock::now();
    s.timeout = options.timeout;
    s.outFd = outPipe[0];
    s.errFd = errPipe[0];
    s.input = std::move(options.input);
    // Without input the pipe is closed at once, so a child that reads standard input gets end of
    // file instead of hanging.
    if (s.input.empty()) {
        ::close(inPipe[1]);
    } else {
        // Non-blocking, because a write larger than the pipe's free space would stall the reader.
        // The child could then block on its full output pipe, and neither side would go on.
        s.inFd = inPipe[1];
        ::fcntl(s.inFd, F_SETFL, O_NONBLOCK);
    }
    // Started last: the thread uses the descriptors and the input without a lock, so they must be
    // set before it runs.
    s.reader = std::thread([state = _state.get()] { state->readLoop(); });
}

Process::~Process() {
    if (!_state) {
        return;
    }
    // A child that is still running is killed and reaped, so no test leaves a process or a zombie
    // behind.
    if (!_state->tryReap(false)) {
        ::kill(_state->pid, SIGKILL);
        _state->tryReap(true);
    }
    _state->finishReading();
}

pid_t Process::pid() const { return _state->pid; }

// Reaps the child as a side effect if it has exited, so a finished child is not reported as
// running.
bool Process::running() { return !_state->tryReap(false); }

void Process::signal(int signum) {
    // After reaping, the system may give the same pid to another process, which must not get the
    // signal.
    if (!_state->reaped) {
        ::kill(_state->pid, signum);
    }
}

std::string Process::out() const {
    std::lock_guard lock(_state->mutex);
    return _state->out;
}

std::string Process::err() const {
    std::lock_guard lock(_state->mutex);
    return _state->err;
}

bool Process::waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        // Tested before the deadline, so a limit of zero still checks once. No lock is held here,
        // so the predicate may call out() and err().
        if (predicate()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ProcessResult Process::wait(std::optional<std::chrono::milliseconds> limit) {
    auto& s = *_state;
    // A given limit counts from now, while the default timeout counts from the start of the child:
    // with 5 s, of which 3 have passed, 2 remain.
    const auto deadline = limit ? Clock::now() + *limit : s.started + s.timeout;
    while (!s.tryReap(false)) {
        if (Clock::now() >= deadline) {
            ::kill(s.pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking call ends soon. The flag is kept in
            // State, and a second wait() reports the timeout again.
            s.tryReap(true);
            s.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.finishReading();
    ProcessResult result;
    result.timedOut = s.timedOut;
    // Only one of the two fields is set; the other keeps its default, so a child ended by a signal
    // has no exit code of its own.
    if (WIFEXITED(s.status)) {
        result.exitCode = WEXITSTATUS(s.status);
    } else if (WIFSIGNALED(s.status)) {
        result.termSignal = WTERMSIG(s.status);
    }
    std::lock_guard lock(s.mutex);
    result.out = s.out;
    result.err = s.err;
    return result;
}

ProcessResult runProcess(const std::filesystem::path& executable, ProcessOptions options) {
    // wait() has reaped the child by the time the destructor runs, so nothing is left to kill. A
    // failed start leaves as the constructor's exception.
    Process process(executable, std::move(options));
    return process.wait();
}

ScratchDir::ScratchDir(const std::string& prefix) {
    // mkdtemp fills in the six X characters after the prefix and creates the folder, so two
    // objects with the same prefix get different folders.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    _path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Errors go into ec and are dropped, since a destructor must not throw.
    std::filesystem::remove_all(_path, ec);
}

}  // namespace welmo::test
