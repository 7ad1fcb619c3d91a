/*
 * Drives a cast from choosing a video to its end on the receiver: it probes the file, plans and
 * runs a conversion, loads the stream, watches it play and moves on through the queue. The work
 * hops between two sides: blocking steps run on the background pool, while dialogs and most state
 * changes are scheduled back to the interface thread. A stream started from the window goes
 * through _prepare, _process and _cast, with a question between them where a conversion is due; a
 * queue entry takes the shorter way through _startEntry and _playEntry to the same _cast. From
 * there _onUiEvent follows the receiver's state and decides between falling back to a converted
 * stream, advancing the queue and ending. The current stream is held in _streaming, _streamPlan
 * and _streamCancelEvent, which are set together once it is loaded and cleared together by
 * _takeStream.
 */
#include "welmo/interface/qt5/service/MediaControlService.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <QString>

#include "welmo/Services.h"
#include "welmo/interface/qt5/Dialogs.h"
#include "welmo/interface/qt5/service/BackgroundRunner.h"
#include "welmo/interface/qt5/service/InterfaceScheduler.h"
#include "welmo/utils/ThrowTrace.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/session/DeviceProfile.h"
#include "welmo/media/session/NextEntry.h"
#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/settings/Settings.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/Paths.h"

namespace welmo {

namespace {

// For steps that report no percentage of their own: just the flag is set, and the rest of Progress
// keeps its defaults.
UiEvent notComplete(UiState state) {
    Progress progress;
    progress.complete = false;
    return UiEvent{state, progress};
}

}  // namespace

// The nine placeholders are filled in the order of the arguments, so a changed text needs its
// arguments moved along. The last one is the burn-in paragraph, which brings its own blank line;
// without burn-in it is empty and leaves no gap before the question.
std::string transcodingQuestion(const Transcoder& transcoder) {
    const ConversionPlan& plan = transcoder.plan();
    return fmt::format(
        "Selected media is not supported in it's current form. Either because of a codec mismatch, too high "
        "resolution or not supported media container type. Your file can be remuxed and transcoded to address "
        "those issues.\n"
        "\n"
        "Remuxing is a quick process. While duration of transcoding varies. It is usually fast for audio codecs and "
        "can take some time for video codecs. Actual times will depend on your machine processing power.\n"
        "\n"
        "Provided Container -> Supported Container:\n"
        "- {} -> {}\n"
        "\n"
        "Provided Codecs -> Supported Codecs:\n"
        "- Video: '{}' -> '{}'\n"
        "- Audio: '{}' -> '{}'\n"
        "\n"
        "Provided resolution / Max supported resolution:\n"
        "- '{}' / '{}'\n"
        "\n"
        "{}"
        "Proceed with media processing?\n"
        "(Your original file will not be modified.)\n",
        fileExtension(transcoder.inputFile()), fileExtension(transcoder.outputFile()), plan.inputCodecs.video,
        plan.params.outputCodecNames.video, plan.inputCodecs.audio, plan.params.outputCodecNames.audio,
        plan.inputResolution.toString(), plan.params.maxResolution.toString(),
        plan.burnIn() ? "The chosen subtitles are pictures: they will be drawn into the picture, so the video "
                              "will be transcoded.\n\n"
                            : "");
}

namespace {

// A source of its own for one attempt, so the list may change while the attempt runs.
std::shared_ptr<ISubtitlesSource> copyOf(const ISubtitlesSource& source, MediaProcessingService& processing) {
    // The copy is built from what identifies the source, its file and stream id or its subtitle
    // file. A new kind of ISubtitlesSource needs a branch here as well as in _tracksOf and
    // subtitlesIdOf, or starting a stream with it ends in the logic_error below.
    if (const auto* stream = dynamic_cast<const SubtitlesFromStream*>(&source)) {
        return std::make_shared<SubtitlesFromStream>(processing, stream->mediaFile(), stream->streamId());
    }
    if (const auto* file = dynamic_cast<const SubtitlesFromFile*>(&source)) {
        return std::make_shared<SubtitlesFromFile>(processing, file->subtitlesFile());
    }
    throw std::logic_error("unknown subtitle source");
}

}  // namespace

std::string MediaControlService::resumeQuestion(TimeUnit position) {
    // Whole seconds are split by division: 3725 gives 3725 / 3600 = 1, 3725 / 60 % 60 = 62 % 60 =
    // 2 and 3725 % 60 = 5, shown as 01:02:05. The hours are not wrapped, so a longer position just
    // gets more digits.
    const auto seconds = Seconds(position).value();
    return fmt::format("Resume from {:02}:{:02}:{:02}?", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

ChosenProfile windowProfile(const Settings& settings, CastController& controller, const DeviceName& name,
                            const DeviceSettings& device) {
    // A device the controller has not found is described by its name alone, so the choice then
    // rests on less. That is why _prepare calls this again once a search has found the device. A
    // codec name in the settings that cannot be read counts as AC-3.
    const auto found = controller.foundDevice(name);
    const ReceiverAudio audio = receiverAudioFromName(settings.receiverAudioCodec()).value_or(ReceiverAudio::Ac3);
    return chooseProfile(ReceiverTable::installed(), found ? describeDevice(*found, false) : DeviceDescription{name},
                         device, audio);
}

MediaControlService::MediaControlService(Services& services, InterfaceScheduler& interfaceScheduler,
                                         BackgroundRunner& backgroundRunner, UiStateService& uiStateService)
    : _services(services),
      _interfaceScheduler(interfaceScheduler),
      _backgroundRunner(backgroundRunner),
      _uiStateService(uiStateService),
      _playbackCommands(services.castController),
      _session(services.mediaProcessingService, services.mediaServer, services.castController) {
    // The service itself is the key of the registration, and the destructor unregisters with the
    // same key.
    _uiStateService.uiEventObserver().registerListener(this, [this](const UiEvent& uiEvent) { _onUiEvent(uiEvent); });
    // The status bar's abort only sets the flag: it is looked at a few times a second.
    _abortWatch.setInterval(200);
    // The timer is also the context object, so the connection ends with it. This watch runs just
    // while a stream with a cancel event is on: _streamPlays starts it and _takeStream stops it.
    QObject::connect(&_abortWatch, &QTimer::timeout, &_abortWatch, [this] {
        if (_streamCancelEvent && _streamCancelEvent->isSet()) {
            _abortStream();
        }
    });
    // The receiver tells its position when it changes state, not as it plays.
    _positionWatch.setInterval(5000);
    QObject::connect(&_positionWatch, &QTimer::timeout, &_positionWatch, [this] { _tracker.observe(castState()); });
    _positionWatch.start();
    _playbackCommands.setQueue(&_queue);
    // Next and previous come from any thread (the media controls' own).
    _queue.setOnSelected([this](std::size_t index) {
        // The fields behind _onEntryChosen have no lock and belong to the interface thread, hence
        // the hop. By the time the task runs the queue may have changed, so the index is checked
        // again there.
        _interfaceScheduler.schedule([this, index] { _onEntryChosen(index); });
    });
}

// A conversion still going on reports to this service: it ends first, as does the next entry's.
MediaControlService::~MediaControlService() {
    // The two ways in are cut first, so neither an interface event nor a queue selection reaches
    // an object half taken down. The entry made ready goes before the session's conversion ends,
    // because it was built on _session.
    _uiStateService.uiEventObserver().unregisterListener(this);
    _queue.setOnSelected(nullptr);
    _ahead.reset();
    _session.endConversion();
}

const CastState& MediaControlService::castState() const { return _uiStateService.castState(); }

const CastMediaState& MediaControlService::mediaState() const { return castState().mediaState; }

// Toggles and relative volume steps get the last known media state, since their effect depends on
// it. Commands with an absolute target, such as seek and setVolume, go out without it.
void MediaControlService::playOrPause() { _playbackCommands.playOrPause(mediaState()); }

void MediaControlService::stop() { _playbackCommands.stop(); }

void MediaControlService::seekForward() { _playbackCommands.seekBy(PlaybackCommands::SEEK_STEP); }

void MediaControlService::seekBackward() { _playbackCommands.seekBy(-PlaybackCommands::SEEK_STEP); }

void MediaControlService::seek(TimeUnit position) { _playbackCommands.seek(position); }

void MediaControlService::setMute(bool mute) { _playbackCommands.setMute(mute); }

void MediaControlService::toggleMute() { _playbackCommands.toggleMute(mediaState()); }

void MediaControlService::setVolume(double value) { _playbackCommands.setVolume(value); }

void MediaControlService::stepVolume(int percent) { _playbackCommands.stepVolume(mediaState(), percent); }

void MediaControlService::next() { _playbackCommands.next(); }

void MediaControlService::previous() { _playbackCommands.previous(); }

void MediaControlService::disconnect() {
    // An entry asked, or on its way to the receiver, goes no further; until the next stream, none
    // starts.
    _disconnecting = true;
    // Dropping the wish matters as much as superseding the start: when the running start ends, it
    // calls _startEntry, which would otherwise go on to the entry asked before. startStream clears
    // _disconnecting again.
    _entryWanted = false;
    if (_entryStart) {
        _entryStart->supersede();
    }
    _backgroundRunner.execute([this] { _disconnectReceiver(); });
}

void MediaControlService::_disconnectReceiver() {
    // Runs on a pool thread, as the whole of a disconnect or as the last step of an abort. A
    // failed quit must not keep the connection from being closed, so the CastException stops here
    // instead of leaving the function.
    try {
        _services.castController.quit();
    } catch (const CastException& ex) {
        // The connection is closed all the same.
        log()->warn("Could not quit the receiver application: {}", ex.what());
    }
    _services.castController.disconnect();
}

// The queue is replaced by this one file before the probe starts, so _open finds it as the current
// entry. With a single entry no stored track choice is looked up.
void MediaControlService::openVideo(const std::filesystem::path& filePath, VideoOpenedCallback callback) {
    _queue.clear();
    _queue.add({filePath});
    _queueChanged();
    _open(filePath, std::move(callback));
}

void MediaControlService::openVideos(const std::vector<std::filesystem::path>& paths, VideoOpenedCallback callback) {
    // The paths are tried on a queue of their own first. When none of them is taken, the present
    // queue and the opened video stay as they are and the callback is not called.
    MediaQueue added;
    if (added.add(paths) == 0) {
        return;
    }
    _queue.clear();
    for (const QueueEntry& entry : added.entries()) {
        _queue.add({entry.file});
    }
    _queueChanged();
    _open(_queue.entry(0).file, std::move(callback));
}

void MediaControlService::openEntry(std::size_t index, VideoOpenedCallback callback) {
    // Selecting comes before opening, because _open looks at the current entry to find the tracks
    // it should show. The index must be that of an existing entry; it is not checked here.
    _queue.select(index);
    _queueChanged();
    _open(_queue.entry(index).file, std::move(callback));
}

void MediaControlService::moveEntry(std::size_t from, std::size_t to) {
    _queue.move(from, to);
    _queueChanged();
}

void MediaControlService::removeEntry(std::size_t index) {
    _queue.remove(index);
    _queueChanged();
}

void MediaControlService::setEntryTracks(StreamId audioStreamId, std::optional<int> subtitlesId) {
    // The ids given here refer to the file opened in the window. The queue may have advanced to
    // another file while the window still shows the earlier one, and the choice must not be stored
    // with that other entry.
    const auto current = _queue.current();
    if (current && _queue.entry(*current).file == _videoFilePath) {
        _queue.setTracks(*current, _tracksOf(audioStreamId, subtitlesId));
    }
}

void MediaControlService::_queueChanged() { _queueObserver.notify(_queue); }

std::string MediaControlService::entryLabel() const {
    // A lone file has no place in a queue worth telling, so its label is empty.
    if (_queue.size() < 2) {
        return {};
    }
    return _queue.label(mediaState().title);
}

EntryTracks MediaControlService::_tracksOf(StreamId audioStreamId, std::optional<int> subtitlesId) const {
    EntryTracks tracks;
    tracks.audioStream = audioStreamId;
    // A subtitles id is an index into _subtitlesSourceList and means nothing once another file is
    // open, so it is turned into a stream id or a path that can be kept. With two embedded streams
    // and one added file, id 1 becomes subtitle stream 1 and id 2 becomes the file's path. A
    // missing or out-of-range id leaves both unset, meaning no subtitles.
    if (subtitlesId && *subtitlesId >= 0 && static_cast<std::size_t>(*subtitlesId) < _subtitlesSourceList.size()) {
        const ISubtitlesSource& source = _subtitlesSourceList.at(static_cast<std::size_t>(*subtitlesId));
        if (const auto* stream = dynamic_cast<const SubtitlesFromStream*>(&source)) {
            tracks.subtitleStream = stream->streamId();
        } else if (const auto* file = dynamic_cast<const SubtitlesFromFile*>(&source)) {
            tracks.subtitleFile = file->subtitlesFile();
        }
    }
    return tracks;
}

std::optional<int> MediaControlService::subtitlesIdOf(const EntryTracks& tracks) const {
    // The way back from _tracksOf, for the list of the file now open; the first match wins. The
    // stored path is made absolute before it is compared, as _open does when it adds such a file.
    // Tracks without subtitles match nothing and give an empty result.
    for (std::size_t i = 0; i < _subtitlesSourceList.size(); ++i) {
        const ISubtitlesSource& source = _subtitlesSourceList.at(i);
        const auto* stream = dynamic_cast<const SubtitlesFromStream*>(&source);
        const auto* file = dynamic_cast<const SubtitlesFromFile*>(&source);
        if ((stream && tracks.subtitleStream == stream->streamId()) ||
            (file && tracks.subtitleFile && std::filesystem::absolute(*tracks.subtitleFile) == file->subtitlesFile())) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

void MediaControlService::_open(const std::filesystem::path& filePath, VideoOpenedCallback callback) {
    _saveLastMediaDir(filePath);
    _uiStateService.dispatch(notComplete(UiState::VideoProbe));
    // A file that cannot be probed is the user's mistake, not ours: report it instead of ending
    // the application. The video opened before stays the one shown and streamed.
    _backgroundRunner.execute([this, filePath, callback = std::move(callback)] {
        MetaData metaData;
        try {
            // Only the MediaException is handled, as a file that cannot be read. Any other error
            // leaves the worker and takes the fatal path of the application.
            metaData = _services.mediaProcessingService.extractMetaData(filePath);
        } catch (const MediaException& ex) {
            log()->error("MediaException: {}\n{}", ex.what(), lastThrowTrace());
            _reportError(ex.what());
            return;
        }
        // The new path, metadata and subtitle list are put in place in one task on the interface
        // thread, so nothing there sees a mix of the old and the new video. A failed probe returns
        // before this point.
        _runInForeground([this, filePath, callback, metaData = std::move(metaData)] {
            _videoFilePath = filePath;
            _metaData = metaData;
            _subtitlesSourceList.clear();
            for (std::size_t i = 0; i < _metaData.subtitleStreamLangs.size(); ++i) {
                // The stream id is the position in subtitleStreamLangs, and the list was just
                // cleared, so for embedded subtitles the list index and the stream id are the same
                // number. Added files come after them.
                _subtitlesSourceList.append(std::make_unique<SubtitlesFromStream>(
                    _services.mediaProcessingService, filePath, static_cast<StreamId>(i)));
            }
            // An entry of a queue shows what it will take: its own choice, else the rules'.
            _openedTracks.reset();
            // The queue can move on while the probe runs, so the current entry counts only if it
            // is still the file that was probed. Rules exist once a stream has been started, since
            // _queueStream holds the preference they come from.
            if (const auto current = _queue.current(); current && _queue.size() > 1) {
                const QueueEntry entry = _queue.entry(*current);
                if (entry.file == filePath) {
                    if (entry.tracks) {
                        _openedTracks = entry.tracks;
                    } else if (_queueStream) {
                        _openedTracks = tracksFor(_queueStream->preference, filePath, _metaData);
                    }
                }
            }
            // The subtitle file belonging to the entry must be in the list before the callback
            // runs, or subtitlesIdOf could not give the window an id to select. The check before
            // it avoids listing the file twice.
            if (_openedTracks && _openedTracks->subtitleFile && !subtitlesIdOf(*_openedTracks)) {
                _subtitlesSourceList.append(std::make_unique<SubtitlesFromFile>(
                    _services.mediaProcessingService, std::filesystem::absolute(*_openedTracks->subtitleFile)));
            }
            callback(_metaData);
            _uiStateService.dispatch(UiEvent{UiState::Idle, {}});
        });
    });
}

void MediaControlService::addSubtitles(const std::filesystem::path& filePath) {
    _saveLastMediaDir(filePath);
    // Appending keeps the ids already handed out valid, as they are indexes into this list.
    _subtitlesSourceList.append(std::make_unique<SubtitlesFromFile>(_services.mediaProcessingService, filePath));
}

void MediaControlService::startStream(const DeviceName& deviceName, StreamId audioStreamId,
                                      std::optional<int> subtitlesId) {
    if (_videoFilePath.empty()) {
        dialogError(QStringLiteral("No video file has been selected!"));
        return;
    }
    _lastStreamParams = StreamParams{deviceName, audioStreamId, subtitlesId};
    // A disconnect blocks queue entries until a stream is asked for again, which is now.
    _disconnecting = false;
    StreamRequest request;
    request.videoFile = _videoFilePath;
    request.audioStream = audioStreamId;
    request.deviceName = deviceName;
    request.profile =
        windowProfile(_services.settings, _services.castController, deviceName, _services.settings.deviceSettings(deviceName))
            .profile;
    request.playWhileConverting = _services.settings.playWhileConverting();
    request.segmentCacheMiB = _services.settings.segmentCacheMiB();
    if (subtitlesId) {
        // From here on the request is used on other threads, while _open may clear the list and
        // addSubtitles may extend it. The request therefore gets a source that does not depend on
        // the list.
        request.subtitles =
            copyOf(_subtitlesSourceList.at(static_cast<std::size_t>(*subtitlesId)), _services.mediaProcessingService);
    }
    // What the entries after this one go by.
    const EntryTracks chosen = _tracksOf(audioStreamId, subtitlesId);
    // A snapshot taken at the start: later entries use these values even if the settings change
    // while the stream plays. The first file and its tracks are kept apart, so that returning to
    // it brings back the exact choice instead of one derived from the preference.
    _queueStream = QueueStream{deviceName,
                               request.profile,
                               request.playWhileConverting,
                               request.segmentCacheMiB,
                               preferenceOf(_videoFilePath, _metaData, chosen),
                               _videoFilePath,
                               chosen};
    // The question comes up only for a file with a remembered position. Answering with "Start
    // over" leaves startAt unset.
    if (const auto position = _positions.position(_videoFilePath)) {
        DialogQuestion question(QStringLiteral("Resume"), QString::fromStdString(resumeQuestion(*position)), true,
                                QMessageBox::Question, QMessageBox::Yes, QMessageBox::No);
        question.setButtonTexts(QStringLiteral("Resume"), QStringLiteral("Start over"));
        if (question.display()) {
            request.startAt = position;
        }
    }
    _uiStateService.dispatch(notComplete(UiState::Preprocessing));
    // _lastTranscodeParams is copied while still on the interface thread, so the worker gets a
    // fixed value and does not read the member.
    _runInBackground([this, request = std::move(request), done = _lastTranscodeParams] { _prepare(request, done); });
}

void MediaControlService::_runInBackground(TaskCallback step) {
    _backgroundRunner.execute([this, step = std::move(step)] { _runStep(step); });
}

// True means that no StreamSessionError came out, which includes a step that stopped early because
// it was cancelled or superseded. A failure has already been reported when false is returned.
// Other exceptions pass through and become fatal in the worker.
bool MediaControlService::_runStep(const TaskCallback& step) {
    try {
        step();
        return true;
    } catch (const StreamSessionError& ex) {
        log()->error("StreamSessionError in the {} step ({} error): {}\n{}", stepName(ex.step()),
                     causeName(ex.cause()), ex.what(), lastThrowTrace());
        _reportError(ex.what());
        return false;
    }
}

// The scheduler keeps the order of the tasks. _startEntry relies on this: its closing task runs
// after those its step scheduled before it.
void MediaControlService::_runInForeground(TaskCallback step) { _interfaceScheduler.schedule(std::move(step)); }

void MediaControlService::_reportError(const std::string& message) {
    _runInForeground([this, message] {
        // The dialog holds this task until it is closed, so the window turns idle after the user
        // has seen the message. Other scheduled tasks still run in the dialog's loop meanwhile.
        dialogError(QString::fromStdString(message));
        _uiStateService.dispatch(UiEvent{UiState::Idle, {}}, true);
    });
}

void MediaControlService::_cancelAction() { _uiStateService.dispatch(UiEvent{UiState::Idle, {}}); }

void MediaControlService::_saveLastMediaDir(const std::filesystem::path& filePath) {
    _services.settings.setBrowseMediaDir(filePath.parent_path());
}

Transcoder::Callback MediaControlService::_progressCallback(std::shared_ptr<CancelEvent> cancelEvent) {
    // The cancel event travels with each progress event, which is how the status bar gets hold of
    // the flag to set. Every attempt makes an event of its own, so an old one cannot cancel a new
    // run.
    return [this, cancelEvent](int percentage, bool complete) {
        log()->info("Transcoding progress: {}% ({})", percentage, complete ? "Complete" : "Running");
        _uiStateService.dispatch(UiEvent{UiState::AvProcessing, Progress{complete, percentage, cancelEvent}});
    };
}

ConversionWatch MediaControlService::_conversionWatch(std::shared_ptr<CancelEvent> cancelEvent) {
    ConversionWatch watch;
    // On the converter's thread: what to do is handed to the interface or background thread.
    watch.progress = [this, cancelEvent](int percentage, bool complete) {
        _runInForeground([this, cancelEvent, percentage, complete] {
            if (cancelEvent->isSet()) {
                // Reports can arrive late, or belong to a conversion other than the one being
                // streamed. Comparing the event pointers makes sure that just the current stream's
                // own cancel aborts it; a cancelled conversion of another kind is merely no longer
                // shown.
                if (_streaming && cancelEvent == _streamCancelEvent) {
                    _abortStream();
                }
                return;
            }
            const UiState now = _uiStateService.uiEvent().state;
            // Before the stream plays, as a whole-file run; once the stream has ended, nothing.
            if (now != UiState::Preprocessing && now != UiState::AvProcessing && now != UiState::Streaming) {
                return;
            }
            // The same conversion is shown as processing until its stream plays, and after that as
            // progress within the streaming state. A finished one carries no cancel event, as
            // there is nothing left to cancel.
            const UiState state = now == UiState::Streaming ? UiState::Streaming : UiState::AvProcessing;
            _uiStateService.dispatch(UiEvent{state, Progress{complete, percentage, complete ? nullptr : cancelEvent}},
                                     true);
        });
    };
    watch.failed = [this](const std::string& message) {
        // Ending the conversion may wait for the converter's thread, and this callback runs on
        // that very thread. Handling the failure here directly could therefore wait for itself.
        _runInBackground([this, message] { _failSegmentedStream(message); });
    };
    return watch;
}

void MediaControlService::_failSegmentedStream(const std::string& message) {
    log()->error("The conversion failed while streaming: {}", message);
    // The receiver is stopped before its source ends. The idle state that follows the error
    // message is what makes _onUiEvent clear the stream's own fields.
    _services.castController.stop();
    _session.endConversion();
    _reportError(message);
}

void MediaControlService::_streamPlays(std::shared_ptr<CancelEvent> cancelEvent) {
    _streaming = true;
    // Both marks start afresh: right after loading, the receiver may not report any media yet, and
    // that must not be taken for the end of the stream.
    _streamSeenPlaying = false;
    _streamReached.reset();
    _streamCancelEvent = std::move(cancelEvent);
    if (_streamCancelEvent) {
        _abortWatch.start();
    }
}

void MediaControlService::_onUiEvent(const UiEvent& uiEvent) {
    // The position is observed before anything below can end the stream, so the last one reported
    // is not lost.
    _tracker.observe(castState());
    if (uiEvent.state == UiState::Closing) {
        _tracker.save();
    }
    if (!_streaming) {
        return;
    }
    // Some other step or the loss of the connection took the window out of streaming, so no
    // further entry is to follow.
    if (uiEvent.state != UiState::Streaming) {
        _endStream(false);
        return;
    }
    // The receiver reports no idle player: a stopped or finished one has no media.
    if (mediaState().isPlaying() || mediaState().isPaused()) {
        _streamSeenPlaying = true;
        // Remembered because a failed player has no media and so no time of its own; fallbackOf
        // needs to know how far the stream got to tell an early failure.
        _streamReached = mediaState().currentTime;
    } else if (auto fallback =
                   _streamPlan ? StreamSession::fallbackOf(castState(), _streamReached, *_streamPlan) : std::nullopt) {
        // Its player failed on it early: the stream ends here, and the converted one replaces it.
        _runInBackground([this, plan = *_takeStream(), fallback = std::move(*fallback)]() mutable {
            _fallBack(plan, std::move(fallback), "its player failed");
        });
    } else if (_streamSeenPlaying) {
        // Played to its end: the next entry follows, when the viewer wants it.
        const bool finished = playbackEndOf(castState()) == PlaybackEnd::Finished;
        // advance() stands last because it moves the queue: it may run only when the media
        // finished by itself, a queue stream exists and the setting allows it. At the last entry
        // it returns false and the stream ends like a single one.
        if (finished && _queueStream && _services.settings.playNextFile() && _queue.advance()) {
            _queueChanged();
            // The second argument keeps the entry already made ready, which _startEntry then hands
            // to its worker.
            _endStream(true, true);
            _askEntry();
            return;
        }
        _endStream(true);
    }
}

void MediaControlService::_onEntryChosen(std::size_t index) {
    _queueChanged();
    if (index >= _queue.size()) {
        return;
    }
    // While a stream of the queue is on the receiver, or an entry of it starting, the chosen entry
    // replaces it there.
    if (!_queueStream || (!_entryStart && _uiStateService.uiEvent().state != UiState::Streaming)) {
        return;
    }
    _leaveStream();
    _askEntry();
}

// Clears the stream's state and hands its plan to the caller, who becomes responsible for the
// converter in it. Afterwards _onUiEvent ignores the stream, so taking it first keeps an ending
// from being handled twice. It is empty when no plan was set.
std::optional<ProcessedStream> MediaControlService::_takeStream() {
    _streaming = false;
    _streamCancelEvent.reset();
    _abortWatch.stop();
    return std::exchange(_streamPlan, std::nullopt);
}

void MediaControlService::_leaveStream() {
    // The receiver is not stopped and the conversion not ended here: the next entry is loaded over
    // the old media, and _playEntry ends the former conversion before it prepares its own. The
    // position is saved before the tracker lets go of the file.
    if (_streaming) {
        _takeStream();
        _tracker.save();
        _tracker.end();
    }
}

void MediaControlService::_askEntry() {
    if (_disconnecting) {
        return;
    }
    // The wish is a flag, not a list. Choosing entries 2, 3 and 4 while entry 1 is starting sets
    // it three times but leads to one start, that of entry 4, because _startEntry reads the
    // current entry when it runs.
    _entryWanted = true;
    if (_entryStart) {
        _entryStart->supersede();  // its end starts the one asked
        return;
    }
    // Asks already on their way join this one.
    if (!_entryAskScheduled) {
        _entryAskScheduled = true;
        _runInForeground([this] {
            _entryAskScheduled = false;
            _startEntry();
        });
    }
}

void MediaControlService::_startEntry() {
    const auto current = _queue.current();
    const UiState state = _uiStateService.uiEvent().state;
    // The order of the tests matters: while another start is running the wish is left untouched
    // for its end to pick up. Once none is running the wish is used up, even if the start is then
    // dropped because the window is idle or closing.
    if (_entryStart || !std::exchange(_entryWanted, false) || !current || !_queueStream || state == UiState::Idle ||
        state == UiState::Closing) {
        return;
    }
    // One that loaded while this was asked plays no further.
    _leaveStream();
    const QueueEntry entry = _queue.entry(*current);
    _lastTranscodeParams.reset();
    log()->info("Playing entry {} of the queue", *current + 1);
    auto start = std::make_shared<EntryStart>();
    _entryStart = start;
    // The request maker and the entry made ready are captured on the interface thread. Moving
    // _ahead out also means that, if it is for the wrong file, it is taken down on the worker,
    // where waiting does no harm.
    _backgroundRunner.execute([this, start, file = entry.file, request = _requestMaker(entry),
                               ahead = std::exchange(_ahead, nullptr)]() mutable {
        const bool played = _runStep([&] { _playEntry(*start, file, request, std::move(ahead)); });
        // After what the start scheduled: the entry asked meanwhile follows, unless it failed.
        _runInForeground([this, start, played] {
            if (_entryStart != start) {
                return;
            }
            _entryStart.reset();
            // After a failure the wish is dropped, so an error is not followed by another start on
            // its own. _startEntry is called either way and returns at once when nothing is asked.
            if (!played) {
                _entryWanted = false;
            }
            _startEntry();
        });
    });
}

void EntryStart::supersede() {
    std::lock_guard lock(_mutex);
    // The flag outlasts the moment: if no run is known yet, follow finds it later and cancels the
    // run then. The mutex makes the flag and the run change as one, so a call between two steps of
    // the start is not lost.
    _superseded = true;
    if (_run) {
        _run->set();
    }
}

bool EntryStart::follow(std::shared_ptr<CancelEvent> run) {
    std::lock_guard lock(_mutex);
    // Registers the cancel event that supersede should set from now on. If the start was
    // superseded already, the event is set here and false tells the caller to give up. With a null
    // event it is a plain check.
    _run = std::move(run);
    if (_superseded && _run) {
        _run->set();
    }
    return !_superseded;
}

bool EntryStart::load() {
    std::lock_guard lock(_mutex);
    // The last point at which a start can still be dropped. After it, supersede no longer sets the
    // cancel event: _cast would take a set event for an abort and disconnect the receiver that the
    // next entry needs. A stream superseded this late is loaded and then left by _startEntry.
    _run.reset();
    return !_superseded;
}

std::function<StreamRequest()> MediaControlService::_requestMaker(const QueueEntry& entry) const {
    // The result is called on a worker, perhaps long after, so the entry and the queue's stream
    // are copied in and the members are not read there. Unlike startStream, it resumes at a
    // remembered position without asking, and it asks the session to keep the connection.
    return [this, entry, stream = *_queueStream] {
        StreamRequest shared;
        shared.deviceName = stream.deviceName;
        shared.profile = stream.profile;
        shared.playWhileConverting = stream.playWhileConverting;
        shared.segmentCacheMiB = stream.segmentCacheMiB;
        shared.keepConnection = true;
        StreamRequest request = entryRequest(std::move(shared), entry, stream.firstTracks,
                                             entry.file != stream.firstFile ? &stream.preference : nullptr,
                                             _services.mediaProcessingService);
        request.startAt = _positions.position(entry.file);
        return request;
    };
}

void MediaControlService::_playEntry(EntryStart& start, const std::filesystem::path& file,
                                     const std::function<StreamRequest()>& request, std::shared_ptr<NextEntry> ahead) {
    // The stream before, or what a start superseded left.
    _session.endConversion();
    std::optional<PreparedStream> plan;
    // The queue may have been changed since the entry was made ready, so its plan is taken only
    // for the same file. If none comes of it, the entry is prepared from the start below.
    if (ahead && ahead->videoFile() == file) {
        plan = ahead->take();
    }
    ahead.reset();  // no longer the next: its conversion stops, what it made goes
    if (!plan) {
        if (!start.follow(nullptr)) {
            return;
        }
        auto cancelEvent = std::make_shared<CancelEvent>();
        plan = _session.prepare(request(), _progressCallback(cancelEvent), cancelEvent, std::nullopt,
                                _conversionWatch(cancelEvent));
    }
    // The plan may come from the entry made ready, with a cancel event made back then, so it is
    // that event which supersede has to know. A plan that is not going to be used is given back
    // through discard.
    if (!start.follow(plan->cancelEvent)) {
        _session.discard(*plan);
        return;
    }
    log()->info("Next entry '{}': codecs={} -> {}", file.filename().string(), plan->conversion().inputCodecs.toString(),
                plan->conversion().params.outputCodecNames.toString());
    std::optional<ProcessedStream> processed = _session.process(*plan);
    if (!start.load()) {
        if (processed && processed->converter) {
            processed->converter->close();
        }
        return;
    }
    if (!processed) {
        _cancelAction();  // aborted from the status bar
        return;
    }
    if (processed->processedNow) {
        _runInForeground([this, params = processed->params] { _lastTranscodeParams = params; });
    }
    _cast(std::move(*processed));
}

void MediaControlService::_makeNextReady() {
    if (!_queueStream) {
        return;
    }
    const auto following = _queue.following();
    const std::optional<QueueEntry> next = following ? std::optional(_queue.entry(*following)) : std::nullopt;
    // Called again for the same following file, it keeps what has been made so far. A changed
    // queue or no following entry lets it go.
    if (_ahead && next && _ahead->videoFile() == next->file) {
        return;
    }
    // Another one made before stops, on a worker: it may be probing.
    if (auto before = std::exchange(_ahead, nullptr)) {
        _backgroundRunner.execute([before = std::move(before)]() mutable { before.reset(); });
    }
    if (!next) {
        return;
    }
    // The conversion ahead gets its own cancel event, so cancelling it is kept apart from the
    // stream now playing.
    auto cancelEvent = std::make_shared<CancelEvent>();
    _ahead = std::make_shared<NextEntry>(_session, next->file, _requestMaker(*next), _progressCallback(cancelEvent),
                                         _conversionWatch(cancelEvent), cancelEvent);
}

void MediaControlService::_endStream(bool stillConnected, bool nextFollows) {
    // Only this stream's conversion: the ending runs in the background, maybe after the next
    // stream started.
    const auto plan = _takeStream();
    std::shared_ptr<SegmentConverter> converter = plan ? plan->converter : nullptr;
    log()->info("The stream ended");
    // Still connected: the conversion's progress goes from the window, unless the receiver went
    // away or a new stream began by the time this runs.
    if (stillConnected) {
        _runInForeground([this] {
            if (_uiStateService.uiEvent().state == UiState::Streaming) {
                _uiStateService.dispatch(UiEvent{UiState::Streaming, {}}, true);
            }
        });
    }
    // The next entry made ready goes with the stream, unless it follows it.
    if (!nextFollows) {
        if (auto ahead = std::exchange(_ahead, nullptr)) {
            _backgroundRunner.execute([ahead = std::move(ahead)]() mutable { ahead.reset(); });
        }
    }
    // It may wait for the conversion's thread.
    if (converter) {
        _runInBackground([this, converter = std::move(converter)] { _session.endConversion(converter); });
    }
}

void MediaControlService::_abortStream() {
    const auto plan = _takeStream();
    std::shared_ptr<SegmentConverter> converter = plan ? plan->converter : nullptr;
    log()->info("Aborting the stream and its conversion");
    // The entry made ready goes first, then the receiver is stopped before the conversion feeding
    // it ends, and the connection is closed last. Unlike _endStream, an abort does not leave the
    // receiver connected.
    _runInBackground([this, converter = std::move(converter), ahead = std::exchange(_ahead, nullptr)]() mutable {
        ahead.reset();
        _services.castController.stop();
        _session.endConversion(converter);
        _disconnectReceiver();
    });
}

UiEvent MediaControlService::_streamingEvent(const ProcessedStream& plan) {
    if (!plan.converter) {
        return UiEvent{UiState::Streaming, {}};
    }
    // The lower bound of 1 keeps the division below valid for an empty plan, which then shows 0
    // percent. Otherwise the share is rounded down: 45 of 120 segments made gives 4500 / 120 = 37.
    // Without a cancel event, as when all are made, _streamPlays starts no abort watch.
    const std::size_t total = std::max<std::size_t>(plan.converter->plan().size(), 1);
    const std::size_t made = plan.converter->madeCount();
    const bool complete = made >= total;
    return UiEvent{UiState::Streaming, Progress{complete, static_cast<int>(made * 100 / total),
                                                complete ? nullptr : plan.cancelEvent}};
}

void MediaControlService::_prepare(StreamRequest request, std::optional<TranscodeParams> alreadyProcessed) {
    // A device not seen in this run (the last one, offered after a restart without a search) is
    // looked for first: its profile comes from the model it announces, for the entries after this
    // one too. One that does not answer keeps the profile chosen without it.
    CastController& controller = _services.castController;
    const DeviceName name = request.deviceName;
    if (!controller.foundDevice(name) && controller.findDevice(name)) {
        request.profile =
            windowProfile(_services.settings, controller, name, _services.settings.deviceSettings(name)).profile;
        _runInForeground([this, name, file = request.videoFile, profile = request.profile] {
            // Another stream may have been started while the device was being looked for. The new
            // profile is stored only if the queue's stream is still for this device and this file.
            if (_queueStream && _queueStream->deviceName == name && _queueStream->firstFile == file) {
                _queueStream->profile = profile;
            }
        });
    }
    auto cancelEvent = std::make_shared<CancelEvent>();
    PreparedStream plan = _session.prepare(std::move(request), _progressCallback(cancelEvent), cancelEvent,
                                           alreadyProcessed, _conversionWatch(cancelEvent));
    const ConversionPlan& conversion = plan.conversion();
    log()->info("Input file: container='{}', codecs={}, resolution={}", plan.inputContainer,
                conversion.inputCodecs.toString(), conversion.inputResolution.toString());
    log()->info("Output file: container='{}', codecs={}, resolution={}", plan.outputContainer,
                conversion.params.outputCodecNames.toString(), conversion.outputResolution().toString());

    // A dialog needs the interface thread, so the chain is cut here: the plan goes there with the
    // question, and _confirmProcessing sends it back to a worker. Without processing it goes
    // straight on.
    if (plan.requiresProcessing()) {
        _runInForeground([this, plan = std::move(plan)] { _confirmProcessing(plan); });
        return;
    }
    _process(std::move(plan));
}

void MediaControlService::_confirmProcessing(PreparedStream plan) {
    if (!dialogQuestionOkCancel(QStringLiteral("Media Processing"),
                                QString::fromStdString(transcodingQuestion(*plan.transcoder)))) {
        _cancelAction();
        return;
    }
    // This run overwrites the processed copy, so the copy of the last completed run is gone
    // whether or not this one completes.
    _lastTranscodeParams.reset();
    _runInBackground([this, plan = std::move(plan)] { _process(plan); });
}

void MediaControlService::_process(PreparedStream plan) {
    std::optional<ProcessedStream> processed = _session.process(plan);
    // An empty result means the run was cancelled, so the window goes back to idle without an
    // error.
    if (!processed) {
        _cancelAction();
        return;
    }
    // The second question is asked after a conversion made in this very step. The parameters are
    // remembered along with it, so that the next startStream can hand them on.
    if (processed->processedNow) {
        _runInForeground([this, processed = std::move(*processed)] {
            _lastTranscodeParams = processed.params;
            _confirmStreaming(processed);
        });
        return;
    }
    _cast(std::move(*processed));
}

void MediaControlService::_confirmStreaming(ProcessedStream plan) {
    if (!dialogQuestionOkCancel(QStringLiteral("Streaming"),
                                QStringLiteral("Media processing finished!\n\nProceed with streaming?\n"))) {
        _cancelAction();
        return;
    }
    _runInBackground([this, plan = std::move(plan)] { _cast(plan); });
}

void MediaControlService::_cast(ProcessedStream plan) {
    try {
        _session.cast(plan, [this](StreamSession::CastStage stage) {
            if (stage == StreamSession::CastStage::Connecting) {
                _uiStateService.dispatch(notComplete(UiState::Connecting));
            }
        });
    } catch (const StreamSessionError& ex) {
        // The remedies are tried in order: first the fallback that needs no answer, then the audio
        // conversion that asks the user. If neither applies, the error is thrown on to _runStep,
        // which reports it.
        if (auto fallback = StreamSession::fallbackOf(ex, plan)) {
            _fallBack(plan, std::move(*fallback), ex.what());
            return;
        }
        std::optional<StreamRequest> retry = StreamSession::audioRetryOf(ex, plan);
        if (!retry) {
            throw;
        }
        log()->warn("The receiver refused the AC-3 audio: {}", ex.what());
        _runInForeground([this, retry = std::move(*retry)] { _confirmAudioConversion(retry); });
        return;
    }
    // Failed before it played: the watch has been told, and ends the stream.
    if (plan.conversionFailed()) {
        return;
    }
    UiEvent streaming = _streamingEvent(plan);
    _runInForeground([this, streaming, cancelEvent = streaming.progress.cancelEvent, plan] {
        // Disconnected while the load was on its way back: the window is idle, and stays so.
        if (!castState().isConnectedOrRecoverable()) {
            log()->info("The receiver went away as the stream started");
            if (plan.converter) {
                // This stream was not entered in the fields of the service, so no later ending
                // would stop its conversion; it has to be ended here.
                _runInBackground([this, converter = plan.converter] { _session.endConversion(converter); });
            }
            return;
        }
        // The stream's fields and the tracker are set before the event goes out, because
        // _onUiEvent reacts to it and relies on them.
        _streamPlays(cancelEvent);
        _streamPlan = plan;
        _tracker.begin(plan.request.videoFile);
        _uiStateService.dispatch(streaming, true);
        // Aborted while it was being loaded.
        if (cancelEvent && cancelEvent->isSet()) {
            _abortStream();
            return;
        }
        _makeNextReady();
    });
}

// Reached on a worker from two sides: the load was refused in _cast, or the player failed early
// and _onUiEvent noticed. Both end in a new conversion whose stream is cast in place of the
// refused one.
void MediaControlService::_fallBack(const ProcessedStream& refused, StreamSession::Fallback fallback,
                                    const std::string& why) {
    // Converted for the safe profile without asking, and remembered for the device.
    log()->warn("'{}' refused the stream as it is: {}", refused.request.deviceName, why);
    _services.settings.rememberRefused(refused.request.deviceName, fallback.refusedCodecs);
    _lastTranscodeParams.reset();
    UiEvent converting = notComplete(UiState::Preprocessing);
    converting.notice =
        fmt::format("'{}' refused the stream as it is; converting it for the safe profile", refused.request.deviceName);
    _uiStateService.dispatch(std::move(converting));
    _convertAudio(std::move(fallback.request));
}

void MediaControlService::_confirmAudioConversion(StreamRequest retry) {
    if (!dialogQuestionYesNo(QStringLiteral("Receiver Audio"), QString::fromLatin1(AUDIO_REFUSED_QUESTION))) {
        _cancelAction();
        return;
    }
    // The conversion rewrites the processed copy.
    _lastTranscodeParams.reset();
    _uiStateService.dispatch(notComplete(UiState::Preprocessing));
    _runInBackground([this, retry = std::move(retry)] { _convertAudio(retry); });
}

// Shared by the fallback and the confirmed audio retry. No earlier parameters are passed, so the
// session is not pointed to a copy made before the refusal, and the result is cast without a
// further question.
void MediaControlService::_convertAudio(StreamRequest retry) {
    auto cancelEvent = std::make_shared<CancelEvent>();
    const PreparedStream plan = _session.prepare(std::move(retry), _progressCallback(cancelEvent), cancelEvent,
                                                 std::nullopt, _conversionWatch(cancelEvent));
    log()->info("Converting the audio: codecs={} -> {}", plan.conversion().inputCodecs.toString(),
                plan.conversion().params.outputCodecNames.toString());
    std::optional<ProcessedStream> processed = _session.process(plan);
    if (!processed) {
        _cancelAction();
        return;
    }
    _cast(std::move(*processed));
}

}  // namespace welmo
