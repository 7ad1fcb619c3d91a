#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "welmo/Identity.h"
#include "welmo/cli/CastOptions.h"
#include "welmo/cli/Commands.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/utils/Logging.h"
#include "welmo/utils/ResourceProvider.h"
#include "welmo/utils/TemporaryDirectory.h"

namespace welmo::cli {
namespace {

namespace fs = std::filesystem;

struct CastArgs {
    std::string device;
    fs::path file;
    int audio = 0;
    std::optional<int> subtitleStream;
    fs::path subtitles;
    bool noKeys = false;
    std::string serveHost;
    fs::path logFile;
    DiscoveryArgs discovery;
};

// The command ended on purpose (interrupt, q) rather than by an error.
struct Interrupted {};

// The terminal's settings before keys were read one by one; restored on every way out.
std::optional<termios> savedTerminal;

void restoreTerminal() {
    if (savedTerminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &*savedTerminal);
        savedTerminal.reset();
    }
}

// SIGINT and SIGTERM are blocked in every thread and taken here. The first asks the command to
// end (and cancels a running transcode); a second one ends the process at once, for the blocking
// steps (discovery, connecting, loading) that cannot be cut short.
class StopSignals {
public:
    StopSignals() : cancelEvent(std::make_shared<CancelEvent>()) {
        sigemptyset(&_signals);
        sigaddset(&_signals, SIGINT);
        sigaddset(&_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &_signals, &_previous);
        _thread = std::thread([this] { _watch(); });
    }
    ~StopSignals() {
        _done = true;
        _thread.join();
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool interrupted() const { return cancelEvent->isSet(); }
    void throwIfInterrupted() const {
        if (interrupted()) {
            throw Interrupted{};
        }
    }

    const std::shared_ptr<CancelEvent> cancelEvent;

private:
    void _watch() {
        const timespec tick{0, 100'000'000};
        while (!_done) {
            if (sigtimedwait(&_signals, nullptr, &tick) < 0) {
                continue;
            }
            if (cancelEvent->isSet()) {
                restoreTerminal();
                std::_Exit(EXIT_CANCELLED);
            }
            cancelEvent->set();
        }
    }

    sigset_t _signals{};
    sigset_t _previous{};
    std::atomic<bool> _done{false};
    std::thread _thread;
};

std::string capitalised(std::string_view text) {
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const auto c = static_cast<unsigned char>(result[i]);
        result[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return result;
}

std::string clock(TimeUnit position) {
    const auto total = Seconds(position).value();
    const auto magnitude = total < 0 ? -total : total;
    return fmt::format("{}{:02}:{:02}:{:02}", total < 0 ? "-" : "", magnitude / 3600, (magnitude / 60) % 60,
                       magnitude % 60);
}

std::string statusLine(const CastState& state, TimeUnit position) {
    const CastMediaState& media = state.mediaState;
    return fmt::format("{} | {} | {} / {} | volume {:.0f}%{}", capitalised(toString(state.connection)),
                       capitalised(toString(media.playerState)), clock(position), clock(media.duration),
                       media.volumeLevel * 100.0, media.volumeMuted ? " (muted)" : "");
}

// The latest state the controller announced, for the command's main thread.
class StateFeed {
public:
    explicit StateFeed(CastEventObserver& observer) : _observer(observer) {
        _observer.registerListener(this, [this](const CastState& state) {
            std::lock_guard lock(_mutex);
            _state = state;
            ++_changes;
            _changed.notify_all();
        });
    }
    ~StateFeed() { _observer.unregisterListener(this); }
    StateFeed(const StateFeed&) = delete;
    StateFeed& operator=(const StateFeed&) = delete;

    // Waits up to `timeout` for an announcement newer than `seen`; returns the latest state.
    CastState wait(std::uint64_t& seen, std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, timeout, [&] { return _changes != seen; });
        seen = _changes;
        return _state;
    }

private:
    CastEventObserver& _observer;
    std::mutex _mutex;
    std::condition_variable _changed;
    CastState _state;
    std::uint64_t _changes = 0;
};

class ProgressBar {
public:
    explicit ProgressBar(bool terminal) : _terminal(terminal) {}

    // Reports come also when nothing has to be done; they are shown only for a real run.
    void enable() { _enabled = true; }

    void operator()(int percentage, bool complete) {
        if (!_enabled) {
            return;
        }
        percentage = std::clamp(percentage, 0, 100);
        if (_terminal) {
            constexpr int WIDTH = 40;
            const int filled = percentage * WIDTH / 100;
            std::cout << "\rProcessing [" << std::string(filled, '#') << std::string(WIDTH - filled, '.') << "] "
                      << fmt::format("{:3}%", percentage) << (complete ? "\n" : "") << std::flush;
        } else if (percentage != _last || complete) {
            std::cout << "Processing: " << percentage << "%" << std::endl;
        }
        _last = percentage;
    }

private:
    bool _terminal;
    bool _enabled = false;
    int _last = -1;
};

enum class Ending { MediaEnded, ConnectionEnded, Quit };

// True once the media has ended or the receiver has stopped: the media part is back to its
// defaults after having played, or the connection is gone.
std::optional<Ending> endingOf(const CastState& state) {
    if (!state.isConnectedOrRecoverable()) {
        return Ending::ConnectionEnded;
    }
    if (state.mediaState.isStopped()) {
        return Ending::MediaEnded;
    }
    return std::nullopt;
}

Ending followWithoutKeys(StateFeed& feed, const CastState& first, const StopSignals& stop) {
    std::string last;
    std::uint64_t seen = 0;
    CastState state = first;
    for (;;) {
        const std::string line = statusLine(state, state.mediaState.currentTime);
        if (line != last) {
            std::cout << line << std::endl;
            last = line;
        }
        if (auto ending = endingOf(state)) {
            return *ending;
        }
        stop.throwIfInterrupted();
        state = feed.wait(seen, std::chrono::milliseconds(200));
    }
}

// Reads the keys one by one, without echo; Ctrl-C still raises SIGINT.
class RawKeys {
public:
    RawKeys() {
        termios current{};
        if (tcgetattr(STDIN_FILENO, &current) == 0) {
            savedTerminal = current;
            current.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            current.c_cc[VMIN] = 0;
            current.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &current);
        }
    }
    ~RawKeys() { restoreTerminal(); }
    RawKeys(const RawKeys&) = delete;
    RawKeys& operator=(const RawKeys&) = delete;

    // The keys typed within `timeout`, escape sequences kept whole.
    std::string read(std::chrono::milliseconds timeout) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        std::string keys;
        if (poll(&input, 1, static_cast<int>(timeout.count())) > 0 && (input.revents & POLLIN)) {
            char buffer[64];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                keys.assign(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                _closed = true;
            }
        } else if (input.revents & (POLLHUP | POLLERR)) {
            _closed = true;
        }
        return keys;
    }
    bool closed() const { return _closed; }

private:
    bool _closed = false;
};

Ending followWithKeys(CastController& controller, StateFeed& feed, const StopSignals& stop) {
    const CastState start = controller.castStateSnapshot();
    std::cout << fmt::format("'{}' on '{}'", start.mediaState.title, start.deviceName.value_or("")) << std::endl;
    std::cout << "Keys: space play/pause, left/right seek 10 s, + and - volume, m mute, s stop, q quit" << std::endl;
    RawKeys keys;
    std::string last;
    for (;;) {
        const CastState state = controller.castStateSnapshot();
        // The estimate runs on while paused; show it only while the player plays.
        const TimeUnit position =
            state.mediaState.isPlaying() ? state.mediaState.adjustedPosition() : state.mediaState.currentTime;
        const std::string line = statusLine(state, position);
        if (line != last) {
            std::cout << "\r\033[K" << line << std::flush;
            last = line;
        }
        if (auto ending = endingOf(state)) {
            std::cout << std::endl;
            return *ending;
        }
        if (stop.interrupted()) {
            std::cout << std::endl;
            throw Interrupted{};
        }
        const std::string typed = keys.read(std::chrono::milliseconds(200));
        for (std::size_t i = 0; i < typed.size(); ++i) {
            const char key = typed[i];
            const CastMediaState& media = state.mediaState;
            if (key == '\033' && i + 2 < typed.size() && (typed[i + 1] == '[' || typed[i + 1] == 'O')) {
                if (typed[i + 2] == 'C') {
                    controller.seekForward();
                } else if (typed[i + 2] == 'D') {
                    controller.seekBackward();
                }
                i += 2;
            } else if (key == ' ') {
                media.isPlaying() ? controller.pause() : controller.play();
            } else if (key == '+' || key == '=') {
                controller.setVolume(std::min(1.0, media.volumeLevel + 0.1));
            } else if (key == '-') {
                controller.setVolume(std::max(0.0, media.volumeLevel - 0.1));
            } else if (key == 'm') {
                controller.setMute(!media.volumeMuted);
            } else if (key == 's') {
                controller.stop();
            } else if (key == 'q') {
                std::cout << std::endl;
                return Ending::Quit;
            }
        }
        if (keys.closed()) {
            // No more keys will come: follow the media as a script would.
            std::cout << std::endl;
            return followWithoutKeys(feed, controller.castStateSnapshot(), stop);
        }
    }
}

std::optional<fs::path> appIcon() {
    const fs::path icon = ResourceProvider(identity::PACKAGE).getResourcePath("appicon.png");
    std::error_code error;
    if (fs::is_regular_file(icon, error)) {
        return icon;
    }
    return std::nullopt;
}

int runCast(const CastArgs& args) {
    if (!args.logFile.empty()) {
        logging::configure(args.logFile, false);
    }
    std::error_code error;
    if (!fs::is_regular_file(args.file, error)) {
        std::cerr << "Error: not a readable file: " << args.file.string() << std::endl;
        return EXIT_ERROR;
    }
    if (!args.subtitles.empty() && !fs::is_regular_file(args.subtitles, error)) {
        std::cerr << "Error: not a readable file: " << args.subtitles.string() << std::endl;
        return EXIT_ERROR;
    }

    StopSignals stop;
    const bool interactive = !args.noKeys && isatty(STDIN_FILENO);
    const bool terminalOut = isatty(STDOUT_FILENO);
    try {
        // Outlives the controller: its destructor stops it again, which must not meet the cast
        // connection closing on the controller's threads.
        std::optional<MediaServer> server;
        CastEventObserver observer;
        CastController controller(identity::APP_NAME, observer, args.discovery.options());
        StateFeed feed(observer);
        TemporaryDirectory storage(std::string(identity::PACKAGE) + "-cli-");
        MediaProcessingService processing(storage.path());

        const fs::path input = fs::absolute(args.file);
        const MetaData meta = processing.extractMetaData(input);
        const auto& formats = controller.supportedContainerFormats();
        const std::string inputContainer = containerExtension(input);
        const std::string container = std::find(formats.begin(), formats.end(), inputContainer) != formats.end()
                                          ? inputContainer
                                          : controller.preferredContainerFormat();
        ProgressBar progress(terminalOut);
        auto transcoder = processing.createTranscoder(
            input, Streams{0, args.audio}, Codecs{controller.preferredVideoCodec(), controller.preferredAudioCodec()},
            container, [&progress](int percentage, bool complete) { progress(percentage, complete); },
            stop.cancelEvent);
        if (transcoder->requireProcessing()) {
            progress.enable();
            std::cout << fmt::format("Processing '{}': {} -> {}", input.filename().string(),
                                     transcoder->inputCodecNames().toString(),
                                     transcoder->outputCodecNames().toString())
                      << std::endl;
        }
        if (!transcoder->run()) {
            throw Interrupted{};
        }
        stop.throwIfInterrupted();

        std::optional<fs::path> subtitles;
        if (args.subtitleStream) {
            subtitles = processing.extractSubtitles(input, *args.subtitleStream);
        } else if (!args.subtitles.empty()) {
            subtitles = processing.convertSubtitles(fs::absolute(args.subtitles));
        }

        if (args.serveHost.empty()) {
            server.emplace();
        } else {
            server.emplace(args.serveHost, chooseFreePort());
        }
        server->mediaContent().setMovieFile(transcoder->outputFile());
        server->mediaContent().setSubtitlesFile(subtitles);
        server->mediaContent().setThumbnailFile(appIcon());
        server->start();
        if (!server->waitUntilListening(5000)) {
            throw std::runtime_error(fmt::format("cannot serve on {}:{}", server->host(), server->port()));
        }

        std::cout << fmt::format("Connecting to '{}'", args.device) << std::endl;
        controller.connect(args.device);
        stop.throwIfInterrupted();
        if (args.serveHost.empty()) {
            // The URLs name the address the device already reaches us on.
            server->setHost(controller.localAddress());
        }
        std::cout << fmt::format("Loading '{}'", meta.title) << std::endl;
        controller.stream(server->movieUrl().value_or(""), "video/mp4", server->subtitleUrl(), "text/vtt",
                          server->thumbnailUrl(), true, meta.title);

        // The server goes first: its stop sweeps the process's sockets, which must not race with
        // the cast connection closing on its own thread.
        const auto letGo = [&] {
            server->stop();
            controller.disconnect();  // quits the receiver application, then closes
        };
        Ending ending;
        try {
            ending = interactive ? followWithKeys(controller, feed, stop)
                                 : followWithoutKeys(feed, controller.castStateSnapshot(), stop);
        } catch (const Interrupted&) {
            letGo();
            throw;
        }
        letGo();
        switch (ending) {
            case Ending::MediaEnded:
                std::cout << "Playback ended." << std::endl;
                return EXIT_OK;
            case Ending::Quit:
                return EXIT_OK;
            case Ending::ConnectionEnded:
                std::cerr << fmt::format("Error: the connection to '{}' ended", args.device) << std::endl;
                return EXIT_ERROR;
        }
        return EXIT_OK;
    } catch (const Interrupted&) {
        restoreTerminal();
        std::cout << "Interrupted." << std::endl;
        return EXIT_CANCELLED;
    } catch (const std::exception& e) {
        restoreTerminal();
        if (terminalOut) {
            std::cout << std::endl;
        }
        std::cerr << "Error: " << e.what() << std::endl;
        return EXIT_ERROR;
    }
}

}  // namespace

void registerCastCommand(CLI::App& app, int& status) {
    auto args = std::make_shared<CastArgs>();
    CLI::App* command = app.add_subcommand(
        "cast", "Stream FILE to a Cast device: prepare it when needed, serve it, load it and control playback");
    command->add_option("FILE", args->file, "video file to stream")->required();
    command->add_option("--device", args->device, "friendly name of the Cast device (letter case counts)")
        ->required();
    command->add_option("--audio", args->audio, "audio stream to play, counted from 0")->check(CLI::NonNegativeNumber);
    auto* stream = command->add_option("--subtitle-stream", args->subtitleStream,
                                       "subtitle stream of FILE to show, counted from 0")
                       ->check(CLI::NonNegativeNumber);
    auto* file = command->add_option("--subtitles", args->subtitles, "subtitle file to show");
    stream->excludes(file);
    command->add_flag("--no-keys", args->noKeys, "take no keys; print a status line on each change");
    command->add_option("--log", args->logFile, "write the log to this file");
    command->add_option("--serve-host", args->serveHost)->group("");
    addDiscoveryOptions(command, args->discovery);
    command->callback([args, &status] { status = runCast(*args); });
}

}  // namespace welmo::cli
