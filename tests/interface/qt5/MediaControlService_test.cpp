/*
 * Drives the media control service through a fake cast receiver and a fake mDNS responder, so
 * opening, converting and casting run end to end on one machine. The fixture records the UiEvents
 * the service publishes; a test then judges a run by its order of states, the dialogs shown, what
 * the media server publishes and which LOAD requests reached the receiver. The usual path is
 * open(), which waits for the probe, then stream(), which arms the dialog answers before starting.
 * Waits look at the latest event, so old events must be cleared before a new action is timed.
 */
#include "welmo/interface/qt5/service/MediaControlService.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include "InterfaceFixture.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/PictureSubtitles.h"
#include "support/qt/DialogDriver.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/StatusBarViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/streaming/MediaServer.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using test::DialogResponse;
using cast::NS_MEDIA;

const auto OK = DialogResponse::button(QMessageBox::Ok);
const auto CANCEL = DialogResponse::button(QMessageBox::Cancel);

// Holds what the helpers and the tests share: the receiver that takes the cast connection, the
// responder that makes it discoverable, the events seen since the last clear, and the two question
// boxes armed by the last stream() call.
class MediaControlServiceTest : public test::InterfaceTest {
protected:
    void SetUp() override {
        test::InterfaceTest::SetUp();
        fakecast::FakeCastReceiver::Options options;
        options.fetchMedia = false;  // the media server listens on the LAN address: keep traffic on loopback
        receiver = std::make_unique<fakecast::FakeCastReceiver>(options);
        responder = std::make_unique<fakecast::FakeMdnsResponder>(fakecast::FakeMdnsResponder::Options{});
        // The announcement is built from the running receiver, so the receiver has to exist first.
        // A test that swaps the receiver must also rebuild the responder and set the discovery
        // options again.
        responder->addDevice(fakecast::announcementOf(*receiver));
        services().castController.setDiscoveryOptions(responder->discoveryOptions(1500ms));
        // The address of the fixture is the key of this listener, and TearDown uses the same key
        // to remove it. A test that wants a second listener needs another key.
        uiServices().uiEventObserver.registerListener(this, [this](const UiEvent& event) { events.push_back(event); });
    }

    void TearDown() override {
        // The order matters: the cast session ends while the fake receiver can still answer, the
        // listener goes before the vector it writes to, and the fakes are released after the base
        // fixture has been torn down.
        services().castController.disconnect();
        uiServices().uiEventObserver.unregisterListener(this);
        test::InterfaceTest::TearDown();
        responder.reset();
        receiver.reset();
    }

    MediaControlService& service() { return uiServices().mediaControlService; }
    UiState state() { return uiServices().uiStateService.uiEvent().state; }

    // Folds runs of the same state into one entry, because progress updates repeat a state.
    // AvProcessing, AvProcessing, Connecting becomes AvProcessing, Connecting, while a state that
    // comes back later is listed again.
    std::vector<UiState> states() const {
        std::vector<UiState> out;
        for (const auto& event : events) {
            if (out.empty() || out.back() != event.state) {
                out.push_back(event.state);
            }
        }
        return out;
    }

    // Tests only the newest event each time it looks, so a state that is passed through quickly
    // can be missed. With no events it does not match, which is why callers clear the list before
    // an action that ends in the state the list already ends in.
    bool waitForEvent(const std::function<bool(const UiEvent&)>& match, std::chrono::milliseconds timeout = 30s) {
        return test::processEventsUntil(
            [&] { return !events.empty() && match(events.back()); }, timeout);
    }
    bool waitForState(UiState wanted, std::chrono::milliseconds timeout = 30s) {
        return waitForEvent([wanted](const UiEvent& e) { return e.state == wanted; }, timeout);
    }

    MetaData open(const std::filesystem::path& file) {
        MetaData seen;
        // Without this, the Idle of an earlier run would end the wait below at once, and the
        // callback could write to a local variable that is already gone.
        events.clear();
        service().openVideo(file, [&](const MetaData& metaData) { seen = metaData; });
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. If the wait fails, the caller gets whatever metadata has arrived,
        // possibly a default MetaData.
        EXPECT_TRUE(waitForState(UiState::Idle));
        return seen;
    }

    // The stream's whole course, answering the questions as asked; records what the boxes said.
    void stream(StreamId audio, std::optional<int> subtitles, std::optional<DialogResponse> processing,
                std::optional<DialogResponse> streaming, UiState end) {
        events.clear();
        // Both answers are armed before the start, as the questions come up while the wait below
        // processes events. A question passed as nullopt leaves its pointer null, so a test may
        // read a box only if it gave an answer for it.
        processingBox = processing ? test::respondToDialog(*processing, "Media Processing", 30s) : nullptr;
        streamingBox = streaming ? test::respondToDialog(*streaming, "Streaming", 60s) : nullptr;
        service().startStream(receiver->options().friendlyName, audio, subtitles);
        // A failure here leaves this helper only; the test body carries on with its own checks.
        ASSERT_TRUE(waitForState(end, 60s)) << "last state " << uiStateName(state());
    }

    std::unique_ptr<fakecast::FakeCastReceiver> receiver;
    std::unique_ptr<fakecast::FakeMdnsResponder> responder;
    std::vector<UiEvent> events;
    std::shared_ptr<const test::SeenDialog> processingBox;
    std::shared_ptr<const test::SeenDialog> streamingBox;
};

TEST_F(MediaControlServiceTest, StartingWithoutAVideoShowsAnErrorAndChangesNothing) {
    auto box = test::respondToDialog(OK, "Error");
    service().startStream("Fake TV", 0);
    // Read straight after the call without waiting: the error box has to have come and gone by the
    // time startStream returns.
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->text, "No video file has been selected!");
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    // The condition is never true, so this simply processes events for 100 ms and gives a late
    // state change the chance to show up before the list is checked for being empty.
    test::processEventsUntil([] { return false; }, 100ms);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(state(), UiState::Idle);
}

TEST_F(MediaControlServiceTest, OpeningAVideoProbesItAndRebuildsTheSubtitleSources) {
    test::ClipSpec recipe = test::matroskaClip("aac", 2);
    recipe.audioLangs = {"eng"};
    recipe.subtitleStreams = 2;
    recipe.subtitleLangs = {"fre", "ger"};
    const auto clip = test::makeClip(recipe);
    const auto subtitleFile = root() / "extra" / "added.srt";
    std::filesystem::create_directories(subtitleFile.parent_path());
    test::writeFile(subtitleFile, "1\n00:00:00,000 --> 00:00:01,000\nHello\n");

    service().addSubtitles(subtitleFile);
    EXPECT_EQ(service().subtitlesSourceList().size(), 1u);
    // Adding subtitles moves the browse directory to their folder, and opening the video moves it
    // on to the clip's folder. The two differ here, so both steps can be told apart.
    EXPECT_EQ(services().settings.browseMediaDir(), subtitleFile.parent_path());

    const MetaData metaData = open(clip);
    EXPECT_EQ(states(), (std::vector<UiState>{UiState::VideoProbe, UiState::Idle}));
    EXPECT_FALSE(events.front().progress.complete);
    // Only the first of the two audio streams was given a language. The second is listed under a
    // label with its zero-based index, hence "Audio 1".
    EXPECT_EQ(metaData.audioStreamLangs, (std::vector<std::string>{"eng", "Audio 1"}));
    EXPECT_EQ(metaData.subtitleStreamLangs, (std::vector<std::string>{"fre", "ger"}));
    EXPECT_EQ(service().subtitlesSourceList().size(), 2u);  // the added file left with the old video
    EXPECT_EQ(services().settings.browseMediaDir(), clip.parent_path());

    // Added after the open, the same file joins the two embedded sources: 2 + 1 = 3.
    service().addSubtitles(subtitleFile);
    EXPECT_EQ(service().subtitlesSourceList().size(), 3u);
}

TEST_F(MediaControlServiceTest, CompatibleFileStreamsWithoutAnyQuestion) {
    const auto clip = test::makeClip(test::playableClip());
    open(clip);
    // No answers are armed. A question that came up anyway would stay open, and the wait for
    // Streaming would run out.
    stream(0, std::nullopt, std::nullopt, std::nullopt, UiState::Streaming);
    EXPECT_EQ(states(), (std::vector<UiState>{UiState::Preprocessing, UiState::Connecting, UiState::Streaming}));
    EXPECT_FALSE(events.front().progress.complete);
    EXPECT_TRUE(test::openModalDialogs().isEmpty());

    const MediaServer& server = services().mediaServer;
    EXPECT_EQ(server.mediaContent().movieFile(), clip);
    EXPECT_EQ(server.mediaContent().subtitlesFile(), std::nullopt);
    // The receiver records the request on its own side, so the test polls for it instead of
    // relying on it being there as soon as the window reports Streaming.
    ASSERT_TRUE(fakecast::FakeCastReceiver::waitFor([&] { return !receiver->player().loadRequest.is_null(); }));
    const auto load = receiver->player().loadRequest;
    EXPECT_EQ(load["media"]["contentId"], server.movieUrl().value());
    EXPECT_EQ(load["media"]["metadata"]["title"], clip.stem().string());
    // Accepts a missing "tracks" as well as an empty one, as either way no text track is loaded.
    EXPECT_FALSE(load["media"].contains("tracks") && !load["media"]["tracks"].empty());
}

TEST_F(MediaControlServiceTest, EmbeddedSubtitlesArePublishedWithTheStream) {
    test::ClipSpec recipe = test::playableClip();
    recipe.subtitleStreams = 1;
    open(test::makeClip(recipe));
    // The second 0 is an index into the subtitle sources. The embedded stream is extracted to
    // subtitles.vtt in the temporary storage and offered to the receiver as its first track.
    stream(0, 0, std::nullopt, std::nullopt, UiState::Streaming);
    const MediaServer& server = services().mediaServer;
    EXPECT_EQ(server.mediaContent().subtitlesFile(), services().settings.temporaryStoragePath() / "subtitles.vtt");
    ASSERT_TRUE(fakecast::FakeCastReceiver::waitFor([&] { return !receiver->player().loadRequest.is_null(); }));
    EXPECT_EQ(receiver->player().loadRequest["media"]["tracks"][0]["trackContentId"], server.subtitleUrl().value());
}

TEST_F(MediaControlServiceTest, PictureSubtitlesAreDrawnIntoTheVideoAndLoadNoTextTrack) {
    test::TempDir dir;
    const auto dvd = test::makeDvdSubtitleClip(dir.path(), {test::DvdPicture{}}, 2.5);
    ASSERT_FALSE(dvd.empty());
    const auto clip = test::withReceiverCodecs(dvd, dir / "film.mkv");
    ASSERT_FALSE(clip.empty());
    open(clip);
    stream(0, 0, OK, OK, UiState::Streaming);

    ASSERT_TRUE(processingBox->shown);
    const std::string question = processingBox->text.toStdString();
    // The video codec is the same on both sides, yet the text announces a transcode: drawing
    // pictures into the frames means encoding them again, whatever the codec.
    for (const char* line : {"- Video: 'h264' -> 'h264'\n",
                             "\n\nThe chosen subtitles are pictures: they will be drawn into the picture, so the "
                             "video will be transcoded.\n\nProceed with media processing?\n"}) {
        EXPECT_NE(question.find(line), std::string::npos) << line << "\nin:\n" << question;
    }
    const MediaServer& server = services().mediaServer;
    // Subtitles must be gone from three places: the published subtitle file, the tracks of the
    // LOAD request and the streams of the processed movie. Otherwise the viewer could get them on
    // top of the drawn ones.
    EXPECT_EQ(server.mediaContent().subtitlesFile(), std::nullopt);
    ASSERT_TRUE(fakecast::FakeCastReceiver::waitFor([&] { return !receiver->player().loadRequest.is_null(); }));
    const auto load = receiver->player().loadRequest;
    EXPECT_FALSE(load["media"].contains("tracks") && !load["media"]["tracks"].empty()) << load.dump();
    EXPECT_EQ(test::streamsOfType(test::ffprobe(server.mediaContent().movieFile().value()), "subtitle").size(), 0u);
}

TEST_F(MediaControlServiceTest, ProcessingAsksTwiceAndIsNotRepeatedForTheSameParameters) {
    const auto clip = test::makeClip(test::matroskaClip("aac", 2));
    open(clip);
    stream(0, std::nullopt, OK, OK, UiState::Streaming);

    ASSERT_TRUE(processingBox->shown);
    const std::string question = processingBox->text.toStdString();
    // Searching backwards from position 0 can only match at the start, so this checks a prefix: 0
    // if the text begins with the sentence, npos otherwise.
    EXPECT_EQ(question.rfind("Selected media is not supported in it's current form.", 0), 0u);
    for (const char* line : {"\n\nProvided Container -> Supported Container:\n- mkv -> mp4\n",
                             "\n\nProvided Codecs -> Supported Codecs:\n- Video: 'h264' -> 'h264'\n- Audio: 'aac' -> 'ac3'\n",
                             "\n\nProvided resolution / Max supported resolution:\n- '320x240' / '1920x1080'\n",
                             "\n\nProceed with media processing?\n(Your original file will not be modified.)\n"}) {
        EXPECT_NE(question.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(processingBox->defaultButton, QDialogButtonBox::Cancel);
    ASSERT_TRUE(streamingBox->shown);
    EXPECT_EQ(streamingBox->text, "Media processing finished!\n\nProceed with streaming?\n");

    EXPECT_EQ(states(), (std::vector<UiState>{UiState::Preprocessing, UiState::AvProcessing, UiState::Connecting,
                                              UiState::Streaming}));
    std::vector<UiEvent> runs;
    for (const auto& e : events) {
        if (e.state == UiState::AvProcessing) runs.push_back(e);
    }
    ASSERT_FALSE(runs.empty());
    // The last processing event must be complete at 100 percent and carry the same cancel event as
    // the first. One flag serves the whole run, so setting it stops the job no matter which update
    // it was taken from.
    EXPECT_EQ(runs.back().progress, (Progress{true, 100, runs.front().progress.cancelEvent}));
    EXPECT_NE(runs.front().progress.cancelEvent, nullptr);
    // Leaves out the last event, the only one that may be complete. With five events, indexes 0 to
    // 3 are checked; with a single one the loop does not run.
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        EXPECT_FALSE(runs[i].progress.complete);
        EXPECT_EQ(runs[i].progress.cancelEvent, runs.front().progress.cancelEvent);
    }
    const auto copy = services().settings.temporaryStoragePath() / "movie.mp4";
    EXPECT_EQ(services().mediaServer.mediaContent().movieFile(), copy);

    // Same file, same audio stream: the processed copy streams at once.
    stream(0, std::nullopt, std::nullopt, std::nullopt, UiState::Streaming);
    EXPECT_EQ(states(), (std::vector<UiState>{UiState::Preprocessing, UiState::Connecting, UiState::Streaming}));
    EXPECT_EQ(services().mediaServer.mediaContent().movieFile(), copy);

    // Another audio stream asks again.
    stream(1, std::nullopt, CANCEL, std::nullopt, UiState::Idle);
    EXPECT_TRUE(processingBox->shown);
}

TEST_F(MediaControlServiceTest, RefusingEitherQuestionReturnsToIdleWithoutCasting) {
    const auto clip = test::makeClip(test::matroskaClip());
    open(clip);
    // The row that accepts processing comes last for a reason: its finished copy may be reused for
    // the same parameters, and then the processing question of a later row would not appear.
    // Escape has to count as a refusal just like Cancel.
    const std::vector<std::pair<DialogResponse, std::optional<DialogResponse>>> answers = {
        {CANCEL, std::nullopt},
        {DialogResponse::key(Qt::Key_Escape), std::nullopt},
        {OK, CANCEL},
    };
    for (const auto& [processing, streaming] : answers) {
        stream(0, std::nullopt, processing, streaming, UiState::Idle);
        EXPECT_TRUE(processingBox->shown);
        if (streaming) {
            EXPECT_TRUE(streamingBox->shown);
        }
    }
    // Counted over all three rounds: even the one that finished processing must not have opened a
    // connection to the device.
    EXPECT_EQ(receiver->connectionsAccepted(), 0);
}

TEST_F(MediaControlServiceTest, UnrecognisedSubtitleFileIsReportedAndNothingIsLoaded) {
    open(test::makeClip(test::playableClip()));
    const auto garbage = root() / "garbage.srt";
    test::writeFile(garbage, "this is not a subtitle file at all\n");
    service().addSubtitles(garbage);

    // Armed here because stream() answers only the two questions, not error boxes.
    auto box = test::respondToDialog(OK, "Error", 30s);
    // The clip brings no subtitles of its own, so index 0 is the file added above. Its content is
    // judged when the stream starts, not when it is added.
    stream(0, 0, std::nullopt, std::nullopt, UiState::Idle);
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->text, "Could not detect subtitle format or content malformed!");
    EXPECT_EQ(states(), (std::vector<UiState>{UiState::Preprocessing, UiState::Idle}));
    EXPECT_EQ(receiver->connectionsAccepted(), 0);
}

// Failures of the user's files or of the device come back as an error box and Idle.
TEST_F(MediaControlServiceTest, ForeseenFailuresAreReportedNotFatal) {
    const auto clip = test::makeClip(test::playableClip());
    const auto notAVideo = root() / "broken.mkv";
    test::writeFile(notAVideo, "not a video");
    struct Case {
        const char* name;
        std::function<void()> act;
        std::string message;  // part of the box's text
    };
    const std::vector<Case> cases = {
        {"unprobeable video", [&] { service().openVideo(notAVideo, [](const MetaData&) {}); }, "broken.mkv"},
        {"missing audio stream", [&] { open(clip); events.clear(); service().startStream("Fake TV", 3); }, "audio"},
        {"unreadable subtitle file",
         [&] {
             open(clip);
             service().addSubtitles(root() / "missing.srt");
             events.clear();
             service().startStream("Fake TV", 0, 0);
         },
         "missing.srt"},
        {"unknown device", [&] { open(clip); events.clear(); service().startStream("Nobody", 0); },
         "Could not find device by name 'Nobody'!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = test::respondToDialog(OK, "Error", 30s);
        c.act();
        // Waits for the state and for the box separately, so the test does not depend on which of
        // the two comes first.
        ASSERT_TRUE(waitForState(UiState::Idle) && test::processEventsUntil([&] { return box->shown; }));
        EXPECT_NE(box->text.toStdString().find(c.message), std::string::npos) << box->text.toStdString();
    }
}

TEST_F(MediaControlServiceTest, VideoWithoutAudioStreamsWithoutAudio) {
    test::ClipSpec recipe = test::playableClip();
    recipe.acodec.clear();
    const MetaData metaData = open(test::makeClip(recipe));
    EXPECT_TRUE(metaData.audioStreamLangs.empty());
    // An index of -1 asks for no audio stream, the only valid choice when the probe lists none.
    stream(-1, std::nullopt, std::nullopt, std::nullopt, UiState::Streaming);
    EXPECT_EQ(states(), (std::vector<UiState>{UiState::Preprocessing, UiState::Connecting, UiState::Streaming}));
}

// A receiver without an AC-3 decoder refuses a file that plays as it is: the window asks whether
// to convert the audio; No ends there, Yes converts the audio alone to AAC and loads again.
TEST_F(MediaControlServiceTest, ARefusedAc3AudioIsAskedAboutAndConvertedToAacOnYes) {
    fakecast::FakeCastReceiver::Options options;
    options.refuseAc3 = true;  // it fetches what it loads, from the server's loopback address
    // Receiver, responder and discovery options are replaced together. The old announcement
    // describes the old receiver, and the service would otherwise look for a device that no longer
    // exists.
    receiver = std::make_unique<fakecast::FakeCastReceiver>(options);
    responder = std::make_unique<fakecast::FakeMdnsResponder>(fakecast::FakeMdnsResponder::Options{});
    responder->addDevice(fakecast::announcementOf(*receiver));
    services().castController.setDiscoveryOptions(responder->discoveryOptions(1500ms));
    // This receiver really fetches the media, so the server must be listening before the first
    // load.
    services().mediaServer.start();
    ASSERT_TRUE(services().mediaServer.waitUntilListening(5000));
    const auto clip = test::makeClip(test::playableClip());
    open(clip);

    const struct {
        const char* name;
        QMessageBox::StandardButton answer;
        UiState end;
        std::size_t loads;
        const char* fetchedAudio;
    } cases[] = {
        {"no", QMessageBox::No, UiState::Idle, 1, "ac3"},
        {"yes", QMessageBox::Yes, UiState::Streaming, 2, "aac"},
    };
    std::size_t loads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto question = test::respondToDialog(DialogResponse::button(c.answer), "Receiver Audio", 60s);
        stream(0, std::nullopt, std::nullopt, std::nullopt, c.end);
        // Asked, not reported as an error.
        ASSERT_TRUE(question->shown);
        EXPECT_EQ(question->text.toStdString(), AUDIO_REFUSED_QUESTION);
        // The receiver keeps its log across the cases, so the expected count adds up: one refused
        // LOAD after "no", then 1 + 2 = 3 after "yes", whose first LOAD is refused as well and
        // whose second carries the AAC copy.
        loads += c.loads;
        EXPECT_EQ(receiver->received("urn:x-cast:com.google.cast.media", "LOAD").size(), loads);
        test::TempDir dir;
        // Probes the bytes the receiver fetched last, so the codec is checked on what was
        // delivered and not on what the service reports.
        test::writeFile(dir / "fetched", receiver->fetches().back().body);
        const auto audio = test::streamsOfType(test::ffprobe(dir / "fetched"), "audio");
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0]["codec_name"], c.fetchedAudio);
    }
    EXPECT_EQ(receiver->player().playerState, "PLAYING");
}

// A device ticked as playing HEVC that refuses it, at the load or by its player failing just
// after: the window converts it for the safe profile without asking, says so on the status bar,
// streams the H.264 copy and remembers the refusal for the device.
TEST_F(MediaControlServiceTest, ARefusedHevcStreamIsConvertedForTheSafeProfileWithANotice) {
    QWidget parent;
    StatusBarViewModel statusBar(&parent, uiServices());
    std::vector<QString> lines;
    const auto* label = test::child<QLabel>(statusBar.view(), "labelStatusMessage");
    // The address of the vector is the key here, so this listener stands beside the fixture's own.
    // It refers to locals of this test and is removed at the end.
    uiServices().uiEventObserver.registerListener(&lines, [&](const UiEvent&) { lines.push_back(label->text()); });
    services().mediaServer.start();
    ASSERT_TRUE(services().mediaServer.waitUntilListening(5000));
    test::ClipSpec recipe = test::smallClip(test::codecClip("mp4", "libx265", "aac"));
    recipe.extraArgs = {"-x265-params", "log-level=error", "-tag:v", "hvc1"};
    const auto clip = test::makeClip(recipe);

    const struct {
        const char* name;
        bool failAfterLoad;
    } cases[] = {{"LOAD_FAILED", false}, {"player ERROR", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakecast::FakeCastReceiver::Options options;
        options.refuseVideo = {"hevc"};
        options.failAfterLoad = c.failAfterLoad;
        receiver = std::make_unique<fakecast::FakeCastReceiver>(options);
        responder = std::make_unique<fakecast::FakeMdnsResponder>(fakecast::FakeMdnsResponder::Options{});
        responder->addDevice(fakecast::announcementOf(*receiver));
        services().castController.setDiscoveryOptions(responder->discoveryOptions(1500ms));
        // Built afresh for each case, since the round before left "hevc" on record as refused for
        // this device. With that still in place the file would not be sent as it is, and there
        // would be no refusal to test.
        DeviceSettings device;
        device.profile = DeviceSettings::CUSTOM;
        device.plays = {"hevc"};
        services().settings.setDeviceSettings("Fake TV", device);
        open(clip);
        lines.clear();
        // Armed only to prove that the question does not come. It is a local variable and hides
        // the fixture's member of the same name.
        auto processingBox = test::respondToDialog(OK, "Media Processing", 30s);
        service().startStream("Fake TV", 0);
        // Streaming alone is not enough to wait for: a player that fails after its load has
        // already reached that state with the first stream. The second LOAD marks the converted
        // one.
        ASSERT_TRUE(test::processEventsUntil(
            [&] {
                return receiver->received(NS_MEDIA, "LOAD").size() == 2 && state() == UiState::Streaming &&
                       receiver->player().playerState == "PLAYING";
            },
            60s))
            << "last state " << uiStateName(state());
        EXPECT_FALSE(processingBox->shown);  // sent as it is, then converted without asking
        // The stream that failed after its load was streaming first.
        const auto seen = states();
        // Searches from the end for the last Preprocessing, where the conversion began, then
        // further back for an earlier Streaming. Preprocessing, Connecting, Streaming,
        // Preprocessing has one, as expected for a player error; Preprocessing, Connecting,
        // Preprocessing has none, as expected for a refused load.
        const auto converted = std::find(seen.rbegin(), seen.rend(), UiState::Preprocessing);
        EXPECT_EQ(std::find(converted, seen.rend(), UiState::Streaming) != seen.rend(), c.failAfterLoad);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.endsWith(" - 'Fake TV' refused the stream as it is; converting it for the safe profile");
        }));
        EXPECT_FALSE(label->text().contains("refused"));  // gone once the converted stream plays
        EXPECT_EQ(services().settings.deviceSettings("Fake TV").refused, std::vector<std::string>{"hevc"});
        test::TempDir dir;
        test::writeFile(dir / "fetched", receiver->fetches().back().body);
        const auto video = test::streamsOfType(test::ffprobe(dir / "fetched"), "video");
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0]["codec_name"], "h264");
        // Ends the session before the next round replaces the receiver it is connected to.
        services().castController.disconnect();
        ASSERT_TRUE(waitForState(UiState::Idle));
    }
    uiServices().uiEventObserver.unregisterListener(&lines);
}

// A run aborted from the status bar ends in Idle, and the copy it overwrote is never streamed
// as the copy of an earlier run.
// With "Play while converting" ticked, a file that needs processing streams after the processing
// question alone, as a segmented stream, and the choice is remembered.
TEST_F(MediaControlServiceTest, PlayWhileConvertingStreamsAfterTheFirstQuestionAlone) {
    QWidget parent;
    VideoSettingsViewModel videoSettings(&parent, uiServices());
    auto* box = test::child<QCheckBox>(videoSettings.view(), "checkBoxPlayWhileConverting");
    EXPECT_EQ(box->text(), "Play while converting");
    EXPECT_FALSE(box->isChecked()) << "off by default";
    box->click();
    EXPECT_TRUE(services().settings.playWhileConverting());
    EXPECT_TRUE(services().settings.state().playWhileConverting);

    open(test::makeClip(test::segmentableClip(3.0)));
    // Watches for the second question from outside stream(), which is told to expect none. It is
    // let go before the test arms another answer for the same title further down.
    auto secondQuestion = test::respondToDialog(OK, "Streaming", 60s);
    stream(0, std::nullopt, OK, std::nullopt, UiState::Streaming);
    ASSERT_TRUE(processingBox->shown);
    EXPECT_FALSE(secondQuestion->shown) << "no second question";
    secondQuestion.reset();

    const auto loads = receiver->received(NS_MEDIA, "LOAD");
    ASSERT_FALSE(loads.empty());
    const auto& media = loads.back()["media"];
    EXPECT_EQ(media["contentType"], "application/vnd.apple.mpegurl");
    EXPECT_EQ(media["hlsSegmentFormat"], "fmp4");
    EXPECT_EQ(media["hlsVideoSegmentFormat"], "fmp4");
    // If no playlist is published, the comparison fails against "?" instead of throwing.
    EXPECT_EQ(media["contentId"], services().mediaServer.playlistUrl().value_or("?"));
    EXPECT_FALSE(std::filesystem::exists(services().settings.temporaryStoragePath() / "movie.mp4"));
    // The conversion goes on while the receiver plays, to its end.
    EXPECT_TRUE(waitForEvent([](const UiEvent& e) {
        return e.state == UiState::Streaming && e.progress.complete && e.progress.percentage == 100;
    }, 60s));

    // Unticked once the stream is over (the box is not there meanwhile), the designed flow again:
    // both questions.
    services().castController.disconnect();
    ASSERT_TRUE(waitForState(UiState::Idle));
    box->click();
    EXPECT_FALSE(services().settings.playWhileConverting());
    stream(0, std::nullopt, OK, OK, UiState::Streaming);
    EXPECT_TRUE(streamingBox->shown);
    // The log still holds the LOAD of the segmented stream, so only the last entry tells how this
    // one was sent.
    EXPECT_EQ(receiver->received(NS_MEDIA, "LOAD").back()["media"]["contentType"], "video/mp4");
}

// The conversion cannot write a segment while the stream plays: the error dialog tells why, the
// receiver (if it got the stream already) is told to stop, and no part sits under a final name.
TEST_F(MediaControlServiceTest, AConversionFailingWhileStreamingShowsTheErrorAndStopsTheReceiver) {
    services().settings.setPlayWhileConverting(true);
    open(test::makeClip(test::segmentableClip(12.0)));
    stream(0, std::nullopt, OK, std::nullopt, UiState::Streaming);
    // The first run has to succeed: it shows which folder the job uses, found below by its
    // "segments-" prefix.
    ASSERT_TRUE(waitForEvent([](const UiEvent& e) { return e.state == UiState::Streaming && e.progress.complete; }, 60s));
    std::filesystem::path folder;
    for (const auto& entry : std::filesystem::directory_iterator(services().settings.temporaryStoragePath())) {
        if (entry.is_directory() && entry.path().filename().string().rfind("segments-", 0) == 0) folder = entry.path();
    }
    ASSERT_FALSE(folder.empty());
    services().castController.disconnect();
    ASSERT_TRUE(waitForState(UiState::Idle));
    // The folder goes with the stream, after the window is idle: wait for it, or its removal could
    // take the obstacle below with it.
    ASSERT_TRUE(test::processEventsUntil([&] { return !std::filesystem::exists(folder); }, 30s));

    // The same job again, in the same folder, cannot write one segment: its part's name is taken.
    std::filesystem::create_directories(folder / "segment-00002.m4s.part");
    const std::size_t loadsBefore = receiver->received(NS_MEDIA, "LOAD").size();

    auto error = test::respondToDialog(OK, "Error", 60s);
    // Waits only for the first state, because how far the stream gets before the segment fails
    // varies from run to run. The error box is waited for separately.
    stream(0, std::nullopt, OK, std::nullopt, UiState::Preprocessing);
    ASSERT_TRUE(test::processEventsUntil([&] { return error->shown; }, 60s));
    EXPECT_NE(error->text.toStdString().find("segment-00002.m4s"), std::string::npos) << error->text.toStdString();
    // Usually it failed once the receiver had the stream: then it was told to stop.
    if (receiver->received(NS_MEDIA, "LOAD").size() > loadsBefore) {
        EXPECT_TRUE(fakecast::FakeCastReceiver::waitFor(
            [&] { return !receiver->received(NS_MEDIA, "STOP").empty(); }, 30s));
        EXPECT_FALSE(services().mediaServer.playlistUrl()) << "the stream is no longer published";
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "segment-00002.m4s"));
}

TEST_F(MediaControlServiceTest, AbortFromTheStatusBarForgetsTheEarlierCopy) {
    QWidget parent;
    StatusBarViewModel statusBar(&parent, uiServices());
    const auto small = test::makeClip(test::matroskaClip());
    test::ClipSpec bigSpec;
    // A large picture in another codec needs a full encode, which keeps AvProcessing going long
    // enough for the abort button to be pressed.
    bigSpec.container = "avi";
    bigSpec.vcodec = "mpeg4";
    bigSpec.width = 2560;
    bigSpec.height = 1440;
    bigSpec.duration = 2.0;
    const auto big = test::makeClip(bigSpec);

    open(small);
    stream(0, std::nullopt, OK, CANCEL, UiState::Idle);  // a completed run, not streamed
    ASSERT_TRUE(streamingBox->shown);

    open(big);
    events.clear();
    processingBox = test::respondToDialog(OK, "Media Processing", 30s);
    service().startStream("Fake TV", 0);
    ASSERT_TRUE(waitForState(UiState::AvProcessing));
    // Armed before the click, because the click runs its handler, and with it the confirmation
    // box, before it returns.
    auto abort = test::respondToDialog(OK, "Abort");
    test::child<QPushButton>(statusBar.view(), "buttonCancel")->click();
    ASSERT_TRUE(abort->shown);
    ASSERT_TRUE(waitForState(UiState::Idle));
    // Taken from the processing events of the aborted run: finding it set shows that the button
    // reached the very flag the job was given.
    std::shared_ptr<CancelEvent> flag;
    for (const auto& e : events) {
        if (e.state == UiState::AvProcessing) flag = e.progress.cancelEvent;
    }
    ASSERT_NE(flag, nullptr);
    EXPECT_TRUE(flag->isSet());
    EXPECT_TRUE(test::child<QWidget>(statusBar.view(), "widgetProgress")->isHidden());
    EXPECT_EQ(receiver->connectionsAccepted(), 0);

    // The small file again, with the parameters of the completed run: processing is asked for again.
    open(small);
    // The aborted run wrote to the same movie.mp4, so the copy of the small file can no longer be
    // relied on, although its parameters match. Cancel is enough here, as only the question
    // matters.
    stream(0, std::nullopt, CANCEL, std::nullopt, UiState::Idle);
    EXPECT_TRUE(processingBox->shown);
}

}  // namespace
}  // namespace welmo
