#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QTimer>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/media/casting/PlaybackCommands.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/media/session/MediaQueue.h"
#include "welmo/media/session/PlaybackTracker.h"
#include "welmo/media/session/ResumePositions.h"
#include "welmo/media/session/DeviceProfile.h"
#include "welmo/media/session/StreamSession.h"
#include "welmo/media/session/TrackRules.h"
#include "welmo/utils/EventObserver.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

struct Services;
class CastController;
class Settings;
class InterfaceScheduler;
class BackgroundRunner;
class UiStateService;
class NextEntry;

// One start of a queue entry on the receiver, on a worker. Another entry asked for meanwhile
// supersedes it: it stops before its load (ending the wait for its conversion), or, loaded
// already, gives way once it played.
class EntryStart {
public:
    void supersede();
    // The run's cancel event ends the start when superseded, until the load. False: superseded.
    bool follow(std::shared_ptr<CancelEvent> run);
    // The load is next: false when superseded; from now on the start goes through.
    bool load();

private:
    std::mutex _mutex;
    bool _superseded = false;
    std::shared_ptr<CancelEvent> _run;
};

// The last stream request.
struct StreamParams {
    DeviceName deviceName;
    StreamId audioStreamId = 0;
    std::optional<int> subtitlesId;
};

// The interface's workflow: opening and probing a video, subtitle choices, the stream with its
// confirmations, processing and casting, and the playback commands. Every stage is announced as an
// interface event; blocking steps run on the background runner, dialogs on the interface thread.
// Public operations are called on the interface thread.
//
// The videos opened form a queue (one file opened is a queue of one). The stream button plays its
// current entry; once that plays to its end the next one follows by itself ("Play the next file"),
// made ready while the one before played, and later entries take their tracks by the track rules
// from the viewer's choice. Where each file stopped is kept, and a file cast again may resume there.
class MediaControlService : public Loggable {
public:
    using VideoOpenedCallback = std::function<void(const MetaData&)>;
    using TaskCallback = std::function<void()>;
    using QueueObserver = EventObserver<MediaQueue>;

    MediaControlService(Services& services, InterfaceScheduler& interfaceScheduler,
                        BackgroundRunner& backgroundRunner, UiStateService& uiStateService);
    ~MediaControlService() override;

    MediaControlService(const MediaControlService&) = delete;
    MediaControlService& operator=(const MediaControlService&) = delete;

    // The interface thread's copy of the cast state, and its media part.
    const CastState& castState() const;
    const CastMediaState& mediaState() const;

    // The playback commands; those that depend on the state decide on this thread's copy of it.
    void playOrPause();
    void stop();
    void seekForward();
    void seekBackward();
    void seek(TimeUnit position);
    void setMute(bool mute = true);
    void toggleMute();
    void setVolume(double value);
    // Moves the receiver's volume by `percent` from the level shown, within 0 to 100.
    void stepVolume(int percent);
    // Quits the receiver's application and disconnects, on a worker; the interface is back in
    // Idle when the cast state says so.
    void disconnect();

    // Next and previous entry of the queue: the stream playing goes on with it, else it is the
    // one the window shows.
    void next();
    void previous();

    // A queue of one: the file alone.
    void openVideo(const std::filesystem::path& filePath, VideoOpenedCallback callback);
    // The files and folders (their videos in natural order) as the queue; its first entry opens.
    // Nothing changes when none of them is a video.
    void openVideos(const std::vector<std::filesystem::path>& paths, VideoOpenedCallback callback);
    // Opens the queue's entry and makes it the one the stream button plays.
    void openEntry(std::size_t index, VideoOpenedCallback callback);
    void moveEntry(std::size_t from, std::size_t to);
    void removeEntry(std::size_t index);
    // The viewer's tracks for the entry shown, kept with it while it waits.
    void setEntryTracks(StreamId audioStreamId, std::optional<int> subtitlesId);
    // What the entry opened last takes when it is not the viewer's own choice (the track rules'
    // choice, or what was chosen for it before); none: the defaults.
    const std::optional<EntryTracks>& openedTracks() const { return _openedTracks; }
    // The index of the subtitle list that `tracks` show; none for no subtitles.
    std::optional<int> subtitlesIdOf(const EntryTracks& tracks) const;
    // Tells its listeners, on the interface thread, after the entries or the current one changed.
    QueueObserver& queueObserver() { return _queueObserver; }
    const MediaQueue& queue() const { return _queue; }
    MediaQueue& queue() { return _queue; }
    // The entry that plays as the status names it ("2/10 Title"); empty for a queue of one.
    std::string entryLabel() const;

    void addSubtitles(const std::filesystem::path& filePath);
    void startStream(const DeviceName& deviceName, StreamId audioStreamId,
                     std::optional<int> subtitlesId = std::nullopt);

    const std::filesystem::path& videoFilePath() const { return _videoFilePath; }
    const MetaData& metaData() const { return _metaData; }
    const SubtitlesSourceList& subtitlesSourceList() const { return _subtitlesSourceList; }
    const std::optional<StreamParams>& lastStreamParams() const { return _lastStreamParams; }

    // The question asked when a file cast again was stopped at `position`.
    static std::string resumeQuestion(TimeUnit position);

private:
    void _runInBackground(TaskCallback step);
    // Runs a step on this worker; a StreamSessionError is reported. False when one was.
    bool _runStep(const TaskCallback& step);
    void _open(const std::filesystem::path& filePath, VideoOpenedCallback callback);
    void _queueChanged();
    // The tracks of the subtitle list's entry `subtitlesId` and the audio stream.
    EntryTracks _tracksOf(StreamId audioStreamId, std::optional<int> subtitlesId) const;
    // Next or previous chose entry `index`.
    void _onEntryChosen(std::size_t index);
    // The queue's current entry is to replace the stream on the receiver (next, previous, the end
    // of the one before): started at once, or once the entry starting gives way to it. Asks made
    // together start one entry, the last one asked.
    void _askEntry();
    void _startEntry();
    // The stream no longer plays in the window: its plan, if it had one.
    std::optional<ProcessedStream> _takeStream();
    // The stream playing is no longer followed: it is being replaced.
    void _leaveStream();
    // Background: the entry after the stream that played (ended already) is made ready and cast,
    // unless `start` is superseded before its load.
    void _playEntry(EntryStart& start, const std::filesystem::path& file,
                    const std::function<StreamRequest()>& request, std::shared_ptr<NextEntry> ahead);
    // The request of a later entry of the queue: on any thread.
    std::function<StreamRequest()> _requestMaker(const QueueEntry& entry) const;
    // While an entry plays, the next is made ready.
    void _makeNextReady();
    void _runInForeground(TaskCallback step);
    void _reportError(const std::string& message);
    void _cancelAction();
    void _saveLastMediaDir(const std::filesystem::path& filePath);
    // The progress callback of one attempt, dispatching AvProcessing with its cancel event.
    Transcoder::Callback _progressCallback(std::shared_ptr<CancelEvent> cancelEvent);
    // How a stream that plays while converting is followed: progress shown while it plays, the
    // cancel event ending it, a failure stopping it with the error dialog.
    ConversionWatch _conversionWatch(std::shared_ptr<CancelEvent> cancelEvent);
    void _failSegmentedStream(const std::string& message);
    // The receiver plays what it was given: from now on, however the stream ends, its conversion
    // ends too. `cancelEvent` is the run's, when it goes on converting while it plays.
    void _streamPlays(std::shared_ptr<CancelEvent> cancelEvent);
    void _onUiEvent(const UiEvent& uiEvent);
    // The stream that played is over (a disconnect, the receiver's stop or the end of the film,
    // the window closing): its conversion is ended on a worker. `stillConnected`: the receiver
    // stopped or finished it and the window stays in Streaming. `nextFollows`: the next entry
    // replaces it, with what was made ready for it.
    void _endStream(bool stillConnected, bool nextFollows = false);
    // Abort from the status bar while it plays and converts: ended as Disconnect ends it.
    void _abortStream();
    // What Disconnect does, on a worker: the receiver's application quits, the connection closes.
    void _disconnectReceiver();
    // The event of a segmented stream that plays, with its conversion's progress.
    static UiEvent _streamingEvent(const ProcessedStream& plan);

    // The stream's steps: the session's, with the questions between them.
    void _prepare(StreamRequest request, std::optional<TranscodeParams> alreadyProcessed);
    void _confirmProcessing(PreparedStream plan);
    void _process(PreparedStream plan);
    void _confirmStreaming(ProcessedStream plan);
    void _cast(ProcessedStream plan);
    void _confirmAudioConversion(StreamRequest retry);
    void _convertAudio(StreamRequest retry);
    // Background: `refused` is converted for the safe profile and loaded again, with a notice on
    // the status bar, and what the device refused is remembered for it.
    void _fallBack(const ProcessedStream& refused, StreamSession::Fallback fallback, const std::string& why);

    Services& _services;
    InterfaceScheduler& _interfaceScheduler;
    BackgroundRunner& _backgroundRunner;
    UiStateService& _uiStateService;
    PlaybackCommands _playbackCommands;
    StreamSession _session;
    MediaQueue _queue;
    ResumePositions _positions;
    PlaybackTracker _tracker{_positions};

    // Used on the interface thread only: the steps on worker threads get what they need as values.
    std::filesystem::path _videoFilePath;
    MetaData _metaData;
    SubtitlesSourceList _subtitlesSourceList;
    std::optional<StreamParams> _lastStreamParams;
    std::optional<TranscodeParams> _lastTranscodeParams;
    // The stream the receiver was given, until it ends: whether the receiver was seen with it,
    // and the cancel event of its conversion while that goes on, looked at by `_abortWatch`.
    bool _streaming = false;
    bool _streamSeenPlaying = false;
    // What it is, and where it was last seen playing: an early failure of its player falls back.
    std::optional<ProcessedStream> _streamPlan;
    std::optional<TimeUnit> _streamReached;
    std::shared_ptr<CancelEvent> _streamCancelEvent;
    QTimer _abortWatch;
    // Looks at the position a few times a minute while nothing else is told.
    QTimer _positionWatch;

    QueueObserver _queueObserver;
    std::optional<EntryTracks> _openedTracks;
    // What the stream button's stream says of the entries after it: where it goes, on what
    // profile, and the viewer's tracks as languages.
    struct QueueStream {
        DeviceName deviceName;
        ReceiverProfile profile;
        bool playWhileConverting = false;
        std::optional<std::uint64_t> segmentCacheMiB;
        TrackPreference preference;
        std::filesystem::path firstFile;
        EntryTracks firstTracks;
    };
    std::optional<QueueStream> _queueStream;
    std::shared_ptr<NextEntry> _ahead;
    // The entry starting on the receiver, one at a time; whether another was asked meanwhile.
    std::shared_ptr<EntryStart> _entryStart;
    bool _entryWanted = false;
    // Disconnect was asked: no entry starts until the next stream.
    bool _disconnecting = false;
    bool _entryAskScheduled = false;
};

// The question asked when the receiver refused a stream with AC-3 audio.
inline constexpr const char* AUDIO_REFUSED_QUESTION =
    "The receiver did not accept the AC-3 audio. Convert the audio to AAC and try again?";

// The profile the window sends a stream to the device with, `device` being its settings: those,
// what its mDNS record says of its model (its device information is not asked for on the
// interface thread) and the table of models; the receiver audio of all devices below its own.
ChosenProfile windowProfile(const Settings& settings, CastController& controller, const DeviceName& name,
                            const DeviceSettings& device);

// The processing proposal shown before a run.
std::string transcodingQuestion(const Transcoder& transcoder);

}  // namespace welmo
