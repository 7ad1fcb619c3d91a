#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QTimer>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/media/casting/PlaybackCommands.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/media/session/DeviceProfile.h"
#include "welmo/media/session/StreamSession.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

struct Services;
class CastController;
class Settings;
class InterfaceScheduler;
class BackgroundRunner;
class UiStateService;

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
class MediaControlService : public Loggable {
public:
    using VideoOpenedCallback = std::function<void(const MetaData&)>;
    using TaskCallback = std::function<void()>;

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

    void openVideo(const std::filesystem::path& filePath, VideoOpenedCallback callback);
    void addSubtitles(const std::filesystem::path& filePath);
    void startStream(const DeviceName& deviceName, StreamId audioStreamId,
                     std::optional<int> subtitlesId = std::nullopt);

    const std::filesystem::path& videoFilePath() const { return _videoFilePath; }
    const MetaData& metaData() const { return _metaData; }
    const SubtitlesSourceList& subtitlesSourceList() const { return _subtitlesSourceList; }
    const std::optional<StreamParams>& lastStreamParams() const { return _lastStreamParams; }

private:
    void _runInBackground(TaskCallback step);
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
    // stopped or finished it and the window stays in Streaming.
    void _endStream(bool stillConnected);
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
