#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "welmo/Identity.h"
#include "welmo/cli/CastOptions.h"
#include "welmo/cli/Commands.h"
#include "welmo/cli/ReceiverOption.h"
#include "welmo/cli/SegmentCacheOption.h"
#include "welmo/cli/Terminal.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/PlaybackCommands.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"
#include "welmo/media/session/StreamSession.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/utils/Logging.h"
#include "welmo/utils/ResourceProvider.h"
#include "welmo/utils/Paths.h"
#include "welmo/utils/TemporaryDirectory.h"
#include "welmo/utils/Text.h"

namespace welmo::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* COMMAND = "cast";

struct CastArgs {
    std::string device;
    fs::path file;
    int audio = 0;
    ReceiverAudio audioCodec = ReceiverAudio::Ac3;
    std::optional<int> subtitleStream;
    fs::path subtitles;
    bool noKeys = false;
    bool wholeFile = false;
    std::optional<std::uint64_t> segmentCacheMiB;
    std::string serveHost;
    fs::path logFile;
    DiscoveryArgs discovery;
};

// The command ended on purpose (interrupt, q) rather than by an error.
struct Interrupted {};

// The conversion of a stream that played failed.
struct ConversionFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string earlyEndWarning(const EarlyEnd& end) {
    return "Warning: the input ended early, at " + end.toString();
}

// The conversion of a stream that plays while it is converted, as its threads report it.
class Conversion {
public:
    void progress(int percentage, bool) { _percentage = percentage; }
    void failed(const std::string& message) {
        std::lock_guard lock(_mutex);
        _failure = message;
    }
    void endedEarly(const EarlyEnd& end) {
        std::lock_guard lock(_mutex);
        _warning = earlyEndWarning(end);
    }
    // -1 when there is no such conversion; 100 once it is complete.
    int percentage() const { return _percentage; }
    // A warning not shown yet, once.
    std::optional<std::string> takeWarning() {
        std::lock_guard lock(_mutex);
        return std::exchange(_warning, std::nullopt);
    }
    std::optional<std::string> failure() const {
        std::lock_guard lock(_mutex);
        return _failure;
    }
    void throwIfFailed() const {
        if (auto message = failure()) {
            throw ConversionFailed(*message);
        }
    }

private:
    std::atomic<int> _percentage{-1};
    mutable std::mutex _mutex;
    std::optional<std::string> _failure;
    std::optional<std::string> _warning;
};

void throwIfInterrupted(const StopSignals& stop) {
    if (stop.interrupted()) {
        throw Interrupted{};
    }
}


std::string clock(TimeUnit position) {
    const auto total = Seconds(position).value();
    const auto magnitude = total < 0 ? -total : total;
    return fmt::format("{}{:02}:{:02}:{:02}", total < 0 ? "-" : "", magnitude / 3600, (magnitude / 60) % 60,
                       magnitude % 60);
}

std::string statusLine(const CastState& state, TimeUnit position, const Conversion& conversion) {
    const CastMediaState& media = state.mediaState;
    const int converted = conversion.percentage();
    return fmt::format("{} | {} | {} / {} | volume {:.0f}%{}{}", capitalised(toString(state.connection)),
                       capitalised(toString(media.playerState)), clock(position), clock(media.duration),
                       media.volumeLevel * 100.0, media.volumeMuted ? " (muted)" : "",
                       converted >= 0 ? fmt::format(" | converting {}%", converted) : std::string());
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

Ending followWithoutKeys(StateFeed& feed, const CastState& first, const StopSignals& stop, Conversion& conversion) {
    std::string last;
    std::uint64_t seen = 0;
    CastState state = first;
    for (;;) {
        conversion.throwIfFailed();
        if (auto warning = conversion.takeWarning()) {
            std::cout << *warning << std::endl;
        }
        const std::string line = statusLine(state, state.mediaState.currentTime, conversion);
        if (line != last) {
            std::cout << line << std::endl;
            last = line;
        }
        if (auto ending = endingOf(state)) {
            return *ending;
        }
        throwIfInterrupted(stop);
        state = feed.wait(seen, std::chrono::milliseconds(200));
    }
}

Ending followWithKeys(CastController& controller, StateFeed& feed, const StopSignals& stop, Conversion& conversion) {
    const CastState start = controller.castStateSnapshot();
    std::cout << fmt::format("'{}' on '{}'", start.mediaState.title, start.deviceName.value_or("")) << std::endl;
    std::cout << "Keys: space play/pause, left/right seek 10 s, + and - volume, m mute, s stop, q quit" << std::endl;
    PlaybackCommands commands(controller);
    RawTerminal keys;
    std::string last;
    for (;;) {
        const CastState state = controller.castStateSnapshot();
        // The estimate runs on while paused; show it only while the player plays.
        const TimeUnit position =
            state.mediaState.isPlaying() ? state.mediaState.adjustedPosition() : state.mediaState.currentTime;
        if (conversion.failure()) {
            std::cout << std::endl;
            conversion.throwIfFailed();
        }
        if (auto warning = conversion.takeWarning()) {
            // On a line of its own, the status line drawn again below it.
            std::cout << "\r\033[K" << *warning << std::endl;
            last.clear();
        }
        const std::string line = statusLine(state, position, conversion);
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
                    commands.seekBy(PlaybackCommands::SEEK_STEP);
                } else if (typed[i + 2] == 'D') {
                    commands.seekBy(-PlaybackCommands::SEEK_STEP);
                }
                i += 2;
            } else if (key == ' ') {
                commands.playOrPause(media);
            } else if (key == '+' || key == '=') {
                commands.stepVolume(media, PlaybackCommands::VOLUME_STEP_PERCENT);
            } else if (key == '-') {
                commands.stepVolume(media, -PlaybackCommands::VOLUME_STEP_PERCENT);
            } else if (key == 'm') {
                commands.toggleMute(media);
            } else if (key == 's') {
                commands.stop();
            } else if (key == 'q') {
                std::cout << std::endl;
                return Ending::Quit;
            }
        }
        if (keys.closed()) {
            // No more keys will come: follow the media as a script would.
            std::cout << std::endl;
            return followWithoutKeys(feed, controller.castStateSnapshot(), stop, conversion);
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
    for (const auto& file : {args.file, args.subtitles}) {
        if (!file.empty() && !fs::is_regular_file(file, error)) {
            printError(COMMAND, "not a readable file: " + file.string());
            return EXIT_ERROR;
        }
    }

    StopSignals stop;
    const bool interactive = !args.noKeys && isatty(STDIN_FILENO);
    ProgressBar progress;
    try {
        // Outlives the controller: its destructor stops it again, which must not meet the cast
        // connection closing on the controller's threads.
        std::optional<MediaServer> server;
        CastEventObserver observer;
        CastController controller(identity::APP_NAME, observer, args.discovery.options());
        StateFeed feed(observer);
        TemporaryDirectory storage(std::string(identity::PACKAGE) + "-cli-");
        MediaProcessingService processing(storage.path());
        if (args.serveHost.empty()) {
            server.emplace();
        } else {
            server.emplace(args.serveHost, chooseFreePort());
        }
        StreamSession session(processing, *server, controller,
                              args.serveHost.empty() ? StreamSession::HostChoice::DeviceConnection
                                                     : StreamSession::HostChoice::Fixed);
        // A stream converted while it plays stops being converted before its folder goes.
        struct EndConversion {
            const StreamSession& session;
            ~EndConversion() { session.endConversion(); }
        } endConversion{session};
        Conversion conversion;

        StreamRequest request;
        request.videoFile = fs::absolute(args.file);
        request.audioStream = args.audio;
        request.deviceName = args.device;
        request.profile = ReceiverProfile::forAudio(args.audioCodec);
        request.playWhileConverting = !args.wholeFile;
        request.segmentCacheMiB = args.segmentCacheMiB;
        if (args.subtitleStream) {
            request.subtitles = std::make_shared<SubtitlesFromStream>(processing, request.videoFile, *args.subtitleStream);
        } else if (!args.subtitles.empty()) {
            request.subtitles = std::make_shared<SubtitlesFromFile>(processing, fs::absolute(args.subtitles));
        }

        bool showProgress = false;
        const PreparedStream prepared = session.prepare(
            std::move(request),
            [&](int percentage, bool complete) {
                if (showProgress) {
                    progress.show(percentage, complete);
                }
            },
            stop.cancelEvent, std::nullopt,
            ConversionWatch{[&](int percentage, bool complete) { conversion.progress(percentage, complete); },
                            [&](const std::string& message) { conversion.failed(message); },
                            [&](const EarlyEnd& end) { conversion.endedEarly(end); }});
        if (prepared.requiresProcessing()) {
            showProgress = !prepared.segments;
            const ConversionPlan& plan = prepared.conversion();
            std::cout << fmt::format("Processing '{}': {} -> {}", prepared.request.videoFile.filename().string(),
                                     plan.inputCodecs.toString(), plan.params.outputCodecNames.toString())
                      << std::endl;
        }
        const std::optional<ProcessedStream> processed = session.process(prepared);
        if (!processed) {
            throw Interrupted{};
        }
        throwIfInterrupted(stop);
        if (processed->inputEndedEarly) {
            std::cout << earlyEndWarning(*processed->inputEndedEarly) << std::endl;
        } else if (auto warning = conversion.takeWarning()) {
            std::cout << *warning << std::endl;  // the conversion got to the end of the input already
        }

        server->mediaContent().setThumbnailFile(appIcon());
        server->start();
        if (!server->waitUntilListening(5000)) {
            throw std::runtime_error(fmt::format("cannot serve on {}:{}", server->host(), server->port()));
        }
        try {
            session.cast(*processed, [&](StreamSession::CastStage stage) {
                if (stage == StreamSession::CastStage::Connecting) {
                    std::cout << fmt::format("Connecting to '{}'", args.device) << std::endl;
                } else {
                    throwIfInterrupted(stop);
                    std::cout << fmt::format("Loading '{}'", processed->title) << std::endl;
                }
            });
        } catch (const StreamSessionError& e) {
            if (e.loadRefused() && processed->servedCodecs.audio == receiverAudioName(ReceiverAudio::Ac3)) {
                throw std::runtime_error(std::string(e.what()) +
                                         "; a receiver that cannot decode AC-3 plays it with --audio-codec aac");
            }
            throw;
        }

        // The server goes first: its stop sweeps the process's sockets, which must not race with
        // the cast connection closing on its own thread.
        const auto letGo = [&] {
            session.endConversion();
            server->stop();
            controller.disconnect();  // quits the receiver application, then closes
        };
        Ending ending;
        try {
            ending = interactive ? followWithKeys(controller, feed, stop, conversion)
                                 : followWithoutKeys(feed, controller.castStateSnapshot(), stop, conversion);
        } catch (const Interrupted&) {
            letGo();
            throw;
        } catch (const ConversionFailed&) {
            // The conversion failed while the receiver played: it is told to stop first.
            controller.stop();
            letGo();
            throw;
        }
        const std::optional<std::string> failure = controller.connectionFailure();
        letGo();
        switch (ending) {
            case Ending::MediaEnded:
                std::cout << "Playback ended." << std::endl;
                return EXIT_OK;
            case Ending::Quit:
                return EXIT_OK;
            case Ending::ConnectionEnded:
                // Why, when the controller gave up on it ("gave up after 5 reconnection attempts: ...").
                printError(COMMAND, fmt::format("the connection to '{}' ended{}", args.device,
                                                failure ? ": " + *failure : std::string()));
                return EXIT_ERROR;
        }
        return EXIT_OK;
    } catch (const Interrupted&) {
        restoreTerminal();
        progress.finish();
        std::cout << "Interrupted." << std::endl;
        return EXIT_CANCELLED;
    } catch (const std::exception& e) {
        restoreTerminal();
        progress.finish();
        printError(COMMAND, e.what());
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
    addAudioCodecOption(command, args->audioCodec);
    command->add_flag("--no-keys", args->noKeys, "take no keys; print a status line on each change");
    command->add_flag("--whole-file", args->wholeFile,
                      "process a file that needs it whole before casting it, instead of playing it while converting");
    addSegmentCacheOption(command, args->segmentCacheMiB)->excludes("--whole-file");
    command->add_option("--log", args->logFile, "write the log to this file");
    command->add_option("--serve-host", args->serveHost)->group("");
    addDiscoveryOptions(command, args->discovery);
    command->callback([args, &status] { status = runCast(*args); });
}

}  // namespace welmo::cli
