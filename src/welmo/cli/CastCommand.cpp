/*
 * Implements the cast subcommand: the options fill a CastArgs, and runCast turns the files and
 * folders into a queue and plays it entry by entry. An entry is prepared, processed, cast and then
 * followed until an Ending says whether to go on, switch or leave. Other threads report through
 * Conversion, StateFeed and the controller, and the command's own thread looks at them between
 * short waits. Interrupts and failures travel as exceptions to the end of runCast, which turns
 * them into an exit status after the objects of its try block are gone.
 */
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
#include "welmo/interface/overlay/inhibit/SleepInhibitor.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/PlaybackCommands.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"
#include "welmo/media/session/MediaQueue.h"
#include "welmo/media/session/NextEntry.h"
#include "welmo/media/session/PlaybackTracker.h"
#include "welmo/media/session/ResumePositions.h"
#include "welmo/media/session/DeviceProfile.h"
#include "welmo/media/session/StreamSession.h"
#include "welmo/settings/DeviceSettingsFile.h"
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
    // Files and folders: the queue, in this order.
    std::vector<fs::path> files;
    int audio = 0;
    ReceiverAudio audioCodec = ReceiverAudio::Ac3;
    // Tells an explicit --audio-codec ac3 from the default of the same value: an explicit choice
    // overrides the codec stored for the device.
    bool audioCodecGiven = false;
    ReceiverChoice receiver;
    std::optional<int> subtitleStream;
    fs::path subtitles;
    SubtitleStyle subtitleStyle;
    bool noKeys = false;
    bool wholeFile = false;
    bool fromStart = false;
    // Applies to the entry cast first; later ones start at their remembered position.
    std::optional<TimeUnit> startAt;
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

// The conversion of a stream that plays while it is converted, as its threads report it. Its
// failure is the one the session holds for the stream.
class Conversion {
public:
    // The stream that plays now; what an earlier one reported is gone.
    void follow(const ProcessedStream& stream) {
        // Called once a stream has been processed, by which time its converter may have reported
        // already. The percentage is therefore left alone when there is a converter, and set to -1
        // otherwise so that the status line drops its "converting" part.
        _failure = stream.conversionFailure;
        if (!stream.converter) {
            _percentage = -1;
        }
    }
    void progress(int percentage, bool) { _percentage = percentage; }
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
    std::optional<std::string> failure() const { return _failure ? _failure->message() : std::nullopt; }
    void throwIfFailed() const {
        if (auto message = failure()) {
            throw ConversionFailed(*message);
        }
    }

private:
    // Written by the conversion's callback and read by the status line, without the mutex.
    std::atomic<int> _percentage{-1};
    std::mutex _mutex;
    // Not under the mutex: follow sets it, and failure and throwIfFailed read it, on the command's
    // own thread.
    std::shared_ptr<const ConversionFailure> _failure;
    std::optional<std::string> _warning;
};

// Throwing unwinds runCast's objects in their order of destruction before "Interrupted." is
// printed.
void throwIfInterrupted(const StopSignals& stop) {
    if (stop.interrupted()) {
        throw Interrupted{};
    }
}


// The sign is split off first so that the divisions work on a positive number: 3723 s gives 3723 /
// 3600 = 1, 62 % 60 = 2 and 3723 % 60 = 3, so "01:02:03", and -5 s gives "-00:00:05".
std::string clock(TimeUnit position) {
    const auto total = Seconds(position).value();
    const auto magnitude = total < 0 ? -total : total;
    return fmt::format("{}{:02}:{:02}:{:02}", total < 0 ? "-" : "", magnitude / 3600, (magnitude / 60) % 60,
                       magnitude % 60);
}

// `entry` names the entry of a queue of several ("2/10 Title"), first on the line.
std::string statusLine(const CastState& state, TimeUnit position, const Conversion& conversion,
                       const std::string& entry) {
    const CastMediaState& media = state.mediaState;
    // Read once, so that the test below and the number printed agree even when the converter
    // reports in between.
    const int converted = conversion.percentage();
    return fmt::format("{}{} | {} | {} / {} | volume {:.0f}%{}{}", entry.empty() ? "" : entry + " | ",
                       capitalised(toString(state.connection)),
                       capitalised(toString(media.playerState)), clock(position), clock(media.duration),
                       media.volumeLevel * 100.0, media.volumeMuted ? " (muted)" : "",
                       converted >= 0 ? fmt::format(" | converting {}%", converted) : std::string());
}

// The latest state the controller announced, for the command's main thread.
class StateFeed {
public:
    // The callback holds this object's address, which is why copying is deleted and the destructor
    // unregisters.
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
        // The count is compared before sleeping, so an announcement made between two calls is not
        // missed. Several of them collapse into one: with `seen` at 3 and the count at 5, wait
        // returns at once with the fifth state and sets `seen` to 5. On a time-out the same state
        // is returned again.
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

// Finished: played to its end; Stopped: stopped any other way; Switched: next or previous chose
// another entry of the queue.
enum class Ending { Finished, Stopped, Switched, ConnectionEnded, Quit };

// True once the media has ended or the receiver has stopped: the media part is back to its
// defaults after having played, or the connection is gone.
std::optional<Ending> endingOf(const CastState& state) {
    // Tested before the media state, so a lost connection is reported as such and not as a stop. A
    // connection that can still be recovered does not end the following.
    if (!state.isConnectedOrRecoverable()) {
        return Ending::ConnectionEnded;
    }
    if (const auto end = playbackEndOf(state)) {
        return *end == PlaybackEnd::Finished ? Ending::Finished : Ending::Stopped;
    }
    // Nothing has ended: the caller keeps following.
    return std::nullopt;
}

// What following one entry of the queue shares with the command.
struct Follow {
    // These refer to runCast's own objects, so a Follow must not outlive the round of the loop
    // that makes it.
    StateFeed& feed;
    const StopSignals& stop;
    Conversion& conversion;
    PlaybackTracker& tracker;
    MediaQueue& queue;
    // Set when next or previous chose another entry.
    std::atomic<bool>& switched;
    // The entry on the status line, empty for a queue of one.
    std::string entry;
};

Ending followWithoutKeys(Follow& follow, const CastState& first) {
    std::string last;
    // The feed counts from 0, so the first wait returns at once if anything was announced since
    // the feed was built.
    std::uint64_t seen = 0;
    CastState state = first;
    for (;;) {
        follow.conversion.throwIfFailed();
        if (auto warning = follow.conversion.takeWarning()) {
            std::cout << *warning << std::endl;
        }
        // Comes before the test for an ending, so that the tracker has also seen the last state
        // when runCast asks it for the position or has it saved.
        follow.tracker.observe(state);
        const std::string line = statusLine(state, state.mediaState.currentTime, follow.conversion, follow.entry);
        if (line != last) {
            std::cout << line << std::endl;
            last = line;
        }
        if (auto ending = endingOf(state)) {
            return *ending;
        }
        // After the test for an ending: playback that has already ended is reported as such even
        // if an interrupt arrived too.
        throwIfInterrupted(follow.stop);
        // An interrupt or a failed conversion does not wake the feed; the time limit is what
        // brings the loop round to notice them.
        state = follow.feed.wait(seen, std::chrono::milliseconds(200));
    }
}

Ending followWithKeys(CastController& controller, Follow& follow) {
    const StopSignals& stop = follow.stop;
    Conversion& conversion = follow.conversion;
    const CastState start = controller.castStateSnapshot();
    std::cout << fmt::format("'{}' on '{}'", start.mediaState.title, start.deviceName.value_or("")) << std::endl;
    std::cout << "Keys: space play/pause, left/right seek 10 s, + and - volume, m mute, s stop, "
              << (follow.queue.size() > 1 ? "n next, p previous, " : "") << "q quit" << std::endl;
    // Next and previous move the queue itself. Its selection callback in runCast then sets
    // `switched`, which this loop looks at on its next round.
    PlaybackCommands commands(controller, &follow.queue);
    RawTerminal keys;
    std::string last;
    for (;;) {
        const CastState state = controller.castStateSnapshot();
        follow.tracker.observe(state);
        // The estimate runs on while paused; show it only while the player plays.
        const TimeUnit position =
            state.mediaState.isPlaying() ? state.mediaState.adjustedPosition() : state.mediaState.currentTime;
        // The new line moves off the status line, which has none of its own, before the error is
        // printed.
        if (conversion.failure()) {
            std::cout << std::endl;
            conversion.throwIfFailed();
        }
        if (auto warning = conversion.takeWarning()) {
            // On a line of its own, the status line drawn again below it.
            std::cout << "\r\033[K" << *warning << std::endl;
            last.clear();
        }
        const std::string line = statusLine(state, position, conversion, follow.entry);
        if (line != last) {
            // Goes back to the start of the line and erases it, so a shorter text leaves nothing
            // of a longer one behind. Without a line end the output has to be flushed by hand.
            std::cout << "\r\033[K" << line << std::flush;
            last = line;
        }
        if (auto ending = endingOf(state)) {
            std::cout << std::endl;
            return *ending;
        }
        // Reading clears the flag, so one choice makes one switch.
        if (follow.switched.exchange(false)) {
            std::cout << std::endl;
            return Ending::Switched;
        }
        if (stop.interrupted()) {
            std::cout << std::endl;
            throw Interrupted{};
        }
        // The wait for keys also sets the loop's pace; there is no other pause in it.
        const std::string typed = keys.read(std::chrono::milliseconds(200));
        for (std::size_t i = 0; i < typed.size(); ++i) {
            const char key = typed[i];
            const CastMediaState& media = state.mediaState;
            // Arrow keys arrive as three bytes, ESC then '[' or 'O' then a letter. For right,
            // "\033[C", `i` goes from 0 to 2 here and the loop moves it to 3, so '[' and 'C' are
            // not taken as keys of their own. The bound on `i` keeps the look-ahead inside the
            // text read.
            if (key == '\033' && i + 2 < typed.size() && (typed[i + 1] == '[' || typed[i + 1] == 'O')) {
                if (typed[i + 2] == 'C') {
                    commands.seekBy(PlaybackCommands::SEEK_STEP);
                } else if (typed[i + 2] == 'D') {
                    commands.seekBy(-PlaybackCommands::SEEK_STEP);
                }
                i += 2;
            } else if (key == ' ') {
                // Keys act on the state taken at the top of the round, the one the status line
                // shows.
                commands.playOrPause(media);
            } else if (key == '+' || key == '=') {
                // On many keyboards '=' is the unshifted '+', so both raise the volume.
                commands.stepVolume(media, PlaybackCommands::VOLUME_STEP_PERCENT);
            } else if (key == '-') {
                commands.stepVolume(media, -PlaybackCommands::VOLUME_STEP_PERCENT);
            } else if (key == 'm') {
                commands.toggleMute(media);
            } else if (key == 's') {
                // Does not leave the loop: the end is noticed through endingOf once the receiver's
                // state shows it.
                commands.stop();
            } else if (key == 'n') {
                commands.next();
            } else if (key == 'p') {
                commands.previous();
            } else if (key == 'q') {
                std::cout << std::endl;
                return Ending::Quit;
            }
        }
        if (keys.closed()) {
            // No more keys will come: follow the media as a script would.
            std::cout << std::endl;
            return followWithoutKeys(follow, controller.castStateSnapshot());
        }
    }
}

std::optional<fs::path> appIcon() {
    const fs::path icon = ResourceProvider(identity::PACKAGE).getResourcePath("appicon.png");
    std::error_code error;
    // The overload with an error code returns false for a missing or unreadable icon instead of
    // throwing; casting then goes on without a thumbnail file.
    if (fs::is_regular_file(icon, error)) {
        return icon;
    }
    return std::nullopt;
}

// The options' profile, else the device's settings, what it tells and the table of models; the
// receiver audio of the option, else the device's own, else that of all devices.
ChosenProfile chooseReceiverProfile(const CastArgs& args, CastController& controller) {
    const DeviceSettingsFile settings;
    DeviceSettings device = settings.device(args.device);
    // A stored name that is not a known codec falls back to AC-3.
    const ReceiverAudio defaultAudio = receiverAudioFromName(settings.receiverAudioCodec()).value_or(ReceiverAudio::Ac3);
    // Changes the local copy alone; the option is not written to the device's stored settings.
    if (args.audioCodecGiven) {
        device.receiverAudioCodec = std::string(receiverAudioName(args.audioCodec));
    }
    ChosenProfile chosen;
    // With receiver options the device is described by its name and the table is a default-built
    // one, so neither what discovery found nor the installed models take part. Of the stored
    // settings only the audio codec is carried over.
    if (auto choice = args.receiver.settings()) {
        choice->receiverAudioCodec = device.receiverAudioCodec;
        chosen = chooseProfile(ReceiverTable(), DeviceDescription{args.device}, *choice, defaultAudio, "option");
    } else {
        // Discovery may not find the device; its name alone then describes it.
        const auto found = controller.findDevice(args.device);
        chosen = chooseProfile(ReceiverTable::installed(),
                               found ? describeDevice(*found) : DeviceDescription{args.device}, device, defaultAudio);
    }
    std::cout << fmt::format("Receiver profile: {}", chosen.origin) << std::endl;
    return chosen;
}

// What the device refused unconverted is converted for it from now on; the options' choice is
// the user's, and nothing is learned under it.
void rememberRefused(const CastArgs& args, const std::vector<std::string>& codecs) {
    if (args.receiver.settings() || codecs.empty()) {
        return;
    }
    DeviceSettingsFile().update(args.device, [&](DeviceSettings& device) { addRefused(device, codecs); });
}

int runCast(const CastArgs& args) {
    if (!args.logFile.empty()) {
        logging::configure(args.logFile, false);
    }
    std::error_code error;
    for (const auto& file : args.files) {
        // With an error code a missing path is simply false instead of an exception. The paths are
        // checked before any server or controller exists, so a mistyped name ends the command at
        // once.
        if (!fs::is_regular_file(file, error) && !fs::is_directory(file, error)) {
            printError(COMMAND, "not a readable file: " + file.string());
            return EXIT_ERROR;
        }
    }
    if (!args.subtitles.empty() && !fs::is_regular_file(args.subtitles, error)) {
        printError(COMMAND, "not a readable file: " + args.subtitles.string());
        return EXIT_ERROR;
    }
    MediaQueue queue;
    std::vector<fs::path> absolute;
    for (const auto& file : args.files) {
        // Resume positions are looked up by this path, which should not depend on the directory
        // the command is run from.
        absolute.push_back(fs::absolute(file));
    }
    queue.add(absolute);
    // Happens when the folders given hold no video. Past this point the queue has a current entry,
    // which the later uses of *queue.current() rely on.
    if (queue.empty()) {
        printError(COMMAND, "no video to cast in: " + args.files.front().string());
        return EXIT_ERROR;
    }

    StopSignals stop;
    // Keys need a terminal on standard input; with a pipe, or with --no-keys, status lines are
    // printed instead.
    const bool interactive = !args.noKeys && isatty(STDIN_FILENO);
    ProgressBar progress;
    ResumePositions positions;
    PlaybackTracker tracker(positions);
    // What is declared in this block is destroyed, last first, before a catch below runs. The
    // progress bar stands outside because the catches still use it.
    try {
        // Outlives the controller: its destructor stops it again, which must not meet the cast
        // connection closing on the controller's threads.
        std::optional<MediaServer> server;
        // Left empty here to fix its place in the order of destruction, and filled further down.
        CastEventObserver observer;
        CastController controller(identity::APP_NAME, observer, args.discovery.options());
        controller.setSubtitleStyle(args.subtitleStyle);
        StateFeed feed(observer);
        SleepInhibitor inhibitor(identity::APP_NAME);
        observer.registerListener(&inhibitor, [&inhibitor](const CastState& state) { inhibitor.onCastEvent(state); });
        // Declared after the observer and the inhibitor and so destroyed before them: no state can
        // reach an inhibitor that is gone, even when an exception ends the block.
        struct Unregister {
            CastEventObserver& observer;
            SleepInhibitor& inhibitor;
            ~Unregister() { observer.unregisterListener(&inhibitor); }
        } unregister{observer, inhibitor};
        TemporaryDirectory storage(std::string(identity::PACKAGE) + "-cli-");
        MediaProcessingService processing(storage.path());
        // Without --serve-host the session takes the address from the connection to the device;
        // with it the host is fixed and a free port is chosen.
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
        std::atomic<bool> switched{false};
        queue.setOnSelected([&switched](std::size_t) { switched = true; });

        bool showProgress = false;
        // Both the current entry and the one prepared ahead get this callback. It draws nothing
        // until processEntry sets `showProgress`, for an entry that needs processing but has no
        // segments; with segments the percentage stands on the status line instead.
        const Transcoder::Callback showPercentage = [&](int percentage, bool complete) {
            if (showProgress) {
                progress.show(percentage, complete);
            }
        };
        // Reports of a conversion that runs during playback go to `conversion`, which the status
        // line reads.
        const ConversionWatch watch{[&](int percentage, bool complete) { conversion.progress(percentage, complete); },
                                    {}, [&](const EarlyEnd& end) { conversion.endedEarly(end); }};
        // The viewer's tracks of the first entry, and what they say of the others.
        const EntryTracks chosen{args.audio, args.subtitleStream,
                                 args.subtitles.empty() ? std::nullopt : std::optional<fs::path>(args.subtitles)};
        // Keeps the index the options' tracks were meant for, so they apply again when the viewer
        // comes back to that entry.
        const std::size_t firstEntry = *queue.current();
        std::optional<TrackPreference> preference;
        bool firstPlayed = false;
        const ReceiverProfile profile = chooseReceiverProfile(args, controller).profile;
        // `index` decides the tracks and `first` the start. With --start-at 10:00 the first cast
        // of entry 0 starts at ten minutes; going back to it later passes `first` as false, so it
        // resumes where it was left.
        const auto requestFor = [&](std::size_t index, bool first) {
            const QueueEntry entry = queue.entry(index);
            StreamRequest shared;
            shared.deviceName = args.device;
            shared.profile = profile;
            shared.playWhileConverting = !args.wholeFile;
            shared.segmentCacheMiB = args.segmentCacheMiB;
            shared.keepConnection = true;
            StreamRequest request = entryRequest(std::move(shared), entry, chosen,
                                                 index != firstEntry && preference ? &*preference : nullptr, processing);
            if (first && args.startAt) {
                request.startAt = args.startAt;
            } else if (!args.fromStart) {
                request.startAt = positions.position(entry.file);
            }
            return request;
        };

        // Its request callback refers to requestFor, so it has to go first. Being declared later
        // ensures that when an exception leaves the block without calling letGo.
        std::unique_ptr<NextEntry> ahead;
        std::optional<Ending> ending;
        std::optional<std::string> failure;
        // Used on a normal end, on an interrupt during playback and on a conversion that fails
        // during playback. Other errors leave the release to the destructors, in the order set by
        // the declarations above.
        const auto letGo = [&] {
            ahead.reset();
            session.endConversion();
            // The server goes first: its stop sweeps the process's sockets, which must not race
            // with the cast connection closing on its own thread.
            server->stop();
            controller.disconnect();  // quits the receiver application, then closes
        };
        // The processing step of a prepared entry, with what it tells on the terminal.
        const auto processEntry = [&](const PreparedStream& prepared) {
            showProgress = false;
            if (prepared.requiresProcessing()) {
                showProgress = !prepared.segments;
                const ConversionPlan& plan = prepared.conversion();
                std::cout << fmt::format("Processing '{}': {} -> {}", prepared.request.videoFile.filename().string(),
                                         plan.inputCodecs.toString(), plan.servedCodecs().toString())
                          << std::endl;
            }
            std::optional<ProcessedStream> processed = session.process(prepared);
            // No stream and no exception means that processing was cancelled.
            if (!processed) {
                throw Interrupted{};
            }
            // Catches an interrupt that came as processing was finishing, before the device is
            // told anything.
            throwIfInterrupted(stop);
            conversion.follow(*processed);
            // The early end of an input already read whole is in the result; that of a conversion
            // still running comes through `conversion`, now or later in the follow loops.
            if (processed->inputEndedEarly) {
                std::cout << earlyEndWarning(*processed->inputEndedEarly) << std::endl;
            } else if (auto warning = conversion.takeWarning()) {
                std::cout << *warning << std::endl;  // the conversion got to the end of the input already
            }
            return processed;
        };
        for (;;) {
            const std::size_t index = *queue.current();
            const fs::path file = queue.entry(index).file;
            PreparedStream prepared = [&] {
                // The entry prepared ahead is used if it is the one now wanted. The exchange
                // empties `ahead`, so the entry after this one can be prepared in its turn.
                if (ahead && ahead->videoFile() == file) {
                    return std::exchange(ahead, nullptr)->take();
                }
                ahead.reset();  // no longer the next: its conversion stops
                return session.prepare(requestFor(index, !firstPlayed), showPercentage, stop.cancelEvent, std::nullopt,
                                       watch);
            }();
            // Worked out once, from the tracks of the first entry prepared, and kept for the rest
            // of the queue. Until then requestFor passes a null preference.
            if (!preference) {
                preference = preferenceOf(file, prepared.metaData, chosen);
            }
            if (prepared.request.startAt && *prepared.request.startAt > Seconds(0)) {
                std::cout << fmt::format("Resuming at {} (--from-start to start over)",
                                         clock(*prepared.request.startAt))
                          << std::endl;
            }
            std::optional<ProcessedStream> processed = processEntry(prepared);

            // The server is started once, after the first entry has been processed, so an input
            // that cannot be converted ends the command before anything is served. The receiver
            // fetches the stream from this server, so no load is sent until it listens.
            if (!firstPlayed) {
                server->mediaContent().setThumbnailFile(appIcon());
                server->start();
                if (!server->waitUntilListening(5000)) {
                    throw std::runtime_error(fmt::format("cannot serve on {}:{}", server->host(), server->port()));
                }
            }
            firstPlayed = true;
            // The one time an entry is converted for the safe profile because the receiver
            // refused it as it was: at the load, or by its player failing early.
            bool fellBack = false;
            // Replaces `processed` in place; the caller then goes round the loop below to cast the
            // converted stream.
            const auto fallBack = [&](StreamSession::Fallback fallback, const std::string& why) {
                fellBack = true;
                std::cout << fmt::format("'{}' refused the stream as it is ({}); converting it for the safe profile",
                                         args.device, why)
                          << std::endl;
                rememberRefused(args, fallback.refusedCodecs);
                processed = processEntry(session.prepare(std::move(fallback.request), showPercentage,
                                                         stop.cancelEvent, std::nullopt, watch));
            };
            // Runs at most twice for an entry: both ways to repeat it require `fellBack` to be
            // false, and fallBack sets it. A second refusal therefore ends in an error or in a
            // stop.
            for (;;) {
                try {
                    session.cast(*processed, [&](StreamSession::CastStage stage) {
                        if (stage == StreamSession::CastStage::Connecting) {
                            std::cout << fmt::format("Connecting to '{}'", args.device) << std::endl;
                        } else {
                            // An interrupt that came while connecting ends the command here,
                            // before anything is loaded.
                            throwIfInterrupted(stop);
                            std::cout << fmt::format("Loading '{}'", processed->title) << std::endl;
                        }
                    });
                } catch (const StreamSessionError& e) {
                    if (auto fallback = StreamSession::fallbackOf(e, *processed); fallback && !fellBack) {
                        fallBack(std::move(*fallback), e.what());
                        continue;
                    }
                    // No fallback applies, or it was used already. When another audio codec could
                    // help, the message names the option to try.
                    if (StreamSession::audioRetryOf(e, *processed)) {
                        throw std::runtime_error(std::string(e.what()) +
                                                 "; a receiver that cannot decode AC-3 plays it with --audio-codec aac");
                    }
                    throw;
                }
                // Begun after a successful load, so a refused stream does not start tracking the
                // file.
                tracker.begin(file);
                // Drops a selection made before this entry was playing; from here on a change
                // means that the viewer chose another one.
                switched = false;
                // After a fallback the next entry may already be in preparation, hence the test of
                // `ahead`. The index is copied into the callback because the variable of this `if`
                // is gone when the callback may still run.
                if (const auto following = queue.following(); following && !ahead) {
                    const fs::path next = queue.entry(*following).file;
                    ahead = std::make_unique<NextEntry>(
                        session, next, [&requestFor, following = *following] { return requestFor(following, false); },
                        showPercentage, watch, stop.cancelEvent);
                }

                Follow follow{feed, stop, conversion, tracker, queue, switched,
                              queue.size() > 1 ? queue.label(processed->title) : std::string()};
                try {
                    ending = interactive ? followWithKeys(controller, follow)
                                         : followWithoutKeys(follow, controller.castStateSnapshot());
                } catch (const Interrupted&) {
                    // The position is saved before the connection and the server are let go.
                    tracker.save();
                    letGo();
                    throw;
                } catch (const ConversionFailed&) {
                    // The conversion failed while the receiver played: it is told to stop first.
                    tracker.save();
                    controller.stop();
                    letGo();
                    throw;
                }
                // A player that fails also ends as Stopped, so the last state and the position
                // reached decide whether the stream was refused. A film that played to its end is
                // not looked at.
                if (*ending == Ending::Stopped && !fellBack) {
                    if (auto fallback = StreamSession::fallbackOf(controller.castStateSnapshot(), tracker.position(),
                                                                  *processed)) {
                        fallBack(std::move(*fallback), "its player failed");
                        continue;
                    }
                }
                break;
            }
            // The queue already stands on the chosen entry, so the next round only has to read it.
            // The position is saved so that the entry being left can be resumed.
            if (*ending == Ending::Switched) {
                tracker.save();
                tracker.end();
                session.endConversion();
                continue;
            }
            // advance moves on and returns false at the end of the queue: of three entries the
            // first two go on to the next round, and the third falls through to the normal end.
            if (*ending == Ending::Finished && queue.advance()) {
                session.endConversion();
                continue;
            }
            tracker.save();
            // Asked for before letGo disconnects, while the controller still holds the state of
            // the connection that ended.
            failure = controller.connectionFailure();
            break;
        }
        letGo();
        switch (*ending) {
            case Ending::Finished:
            case Ending::Stopped:
            // Switched goes on with the loop above and does not get here; it is listed so that the
            // switch names each Ending.
            case Ending::Switched:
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
        // The exception may come from the key loop or from under a progress bar, so both are put
        // in order before the message is printed.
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

// "1:02:03", "62:03" or "3723" (seconds).
std::optional<TimeUnit> parseTime(const std::string& text) {
    long long total = 0;
    long long part = 0;
    int parts = 0;
    bool digits = false;
    // The added ':' closes the last part as well, so no code is needed after the loop. "1:02:03"
    // gives 1, then 1 * 60 + 2 = 62, then 62 * 60 + 3 = 3723 seconds.
    for (const char c : text + ":") {
        if (c >= '0' && c <= '9') {
            part = part * 10 + (c - '0');
            digits = true;
            // Tested after each digit, so `part` is at most a billion before it is multiplied by
            // ten again and cannot overflow, however many digits are typed.
            if (part > 1'000'000'000) {
                return std::nullopt;
            }
        } else if (c == ':' && digits) {
            // The first part may be of any size up to that limit, so "62:03" is 3723 seconds, but
            // "1:75" is refused.
            if (parts > 0 && part >= 60) {
                return std::nullopt;
            }
            total = total * 60 + part;
            part = 0;
            digits = false;
            ++parts;
        } else {
            // Signs, spaces and letters end here, and so do empty parts: "", ":30", "30:" and
            // "1::2" reach a ':' with no digit before it.
            return std::nullopt;
        }
    }
    if (parts > 3) {
        return std::nullopt;
    }
    return Seconds(total);
}

}  // namespace

void registerCastCommand(CLI::App& app, int& status) {
    // The options keep references into this object and are filled after this function has
    // returned. The callback's copy of the pointer keeps it alive until then; `status` has to live
    // as long.
    auto args = std::make_shared<CastArgs>();
    CLI::App* command = app.add_subcommand(
        "cast", "Stream FILE to a Cast device: prepare it when needed, serve it, load it and control playback");
    command->add_option("FILE", args->files, "video files or folders to stream one after another (a folder's videos in "
                                         "natural order)")
        ->required();
    command->add_option("--device", args->device, "friendly name of the Cast device (letter case counts)")
        ->required();
    command->add_option("--audio", args->audio, "audio stream to play, counted from 0")->check(CLI::NonNegativeNumber);
    auto* stream = command->add_option("--subtitle-stream", args->subtitleStream,
                                       "subtitle stream of FILE to show, counted from 0")
                       ->check(CLI::NonNegativeNumber);
    auto* file = command->add_option("--subtitles", args->subtitles, "subtitle file to show");
    // The subtitles come from a stream of the file or from a file of their own; giving both is a
    // usage error.
    stream->excludes(file);
    addSubtitleStyleOptions(command, args->subtitleStyle);
    auto* audioCodec = addAudioCodecOption(command, args->audioCodec);
    addReceiverOptions(command, args->receiver, true);
    command->add_flag("--no-keys", args->noKeys, "take no keys; print a status line on each change");
    command->add_flag("--whole-file", args->wholeFile,
                      "process a file that needs it whole before casting it, instead of playing it while converting");
    auto* fromStart = command->add_flag("--from-start", args->fromStart,
                                        "start from the beginning instead of where the last cast of the file stopped");
    // The check runs before the option's function, so a malformed time becomes a usage error and
    // does not silently leave `startAt` empty.
    command
        ->add_option_function<std::string>(
            "--start-at",
            [args](const std::string& text) { args->startAt = parseTime(text); },
            "start the first file at TIME (H:MM:SS, M:SS or seconds)")
        ->type_name("TIME")
        ->check([](const std::string& text) -> std::string {
            return parseTime(text) ? std::string() : "expected H:MM:SS, M:SS or seconds";
        })
        ->excludes(fromStart);
    // The exclusion is looked up by name, so --whole-file has to be registered before this line.
    addSegmentCacheOption(command, args->segmentCacheMiB)->excludes("--whole-file");
    command->add_option("--log", args->logFile, "write the log to this file");
    // An empty group name keeps the option out of the help text while it is still accepted.
    command->add_option("--serve-host", args->serveHost)->group("");
    addDiscoveryOptions(command, args->discovery);
    command->callback([args, audioCodec, &status] {
        // The count is known once parsing is done, so it is read here and not at registration.
        args->audioCodecGiven = audioCodec->count() > 0;
        status = runCast(*args);
    });
}

}  // namespace welmo::cli
