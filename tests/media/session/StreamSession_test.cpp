/*
 * Drives a stream through its three steps: prepare makes a plan, process turns the plan into
 * something to serve, and cast loads it on a receiver. The fixture runs a media server and two
 * fake receivers, so failures, retries and segmented playback happen over real connections. Some
 * tests check the decisions after a refusal as plain values, without the fixture. Segmented
 * streams add a converter that works on after process returns, so their tests also watch its
 * files, its end and its failures. The last tests cover resuming and preparing the next entry
 * ahead.
 */
#include "welmo/media/session/StreamSession.h"
#include "welmo/media/session/NextEntry.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/subtitles/SubtitleException.h"
#include "welmo/media/streaming/MediaServer.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecast::FakeCastReceiver;
using fakecast::FakeMdnsResponder;
using Step = StreamSessionError::Step;
using Cause = StreamSessionError::Cause;
using ::testing::HasSubstr;
using cast::NS_MEDIA;

// The packets of one kind of stream, as `ffmpeg -c copy -f md5` sums them: equal for a stream
// that was copied, different for one that was encoded again.
std::string packetSum(const fs::path& file, const char* kind) {
    // The kind is v or a, which selects the streams of the first input. The last dash sends the
    // sum to standard output, where the result picks it up.
    const auto result = test::runCommand(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-map", std::string("0:") + kind, "-c", "copy", "-f", "md5", "-"},
        60);
    return result.exitStatus == 0 ? result.out : "failed: " + result.err;
}

// A receiver that fetches what it loads, a media server and a controller, all on loopback.
class StreamSessionTest : public ::testing::Test {
protected:
    // "Living Room" has no AC-3 decoder, "Den" has one.
    static FakeCastReceiver::Options receiverOptions(const char* name, bool refuseAc3) {
        FakeCastReceiver::Options options;
        options.friendlyName = name;
        options.refuseAc3 = refuseAc3;
        if (!refuseAc3) {
            options.uuid = "1f1e2d3c4b5a69788796a5b4c3d2e1f1";  // devices are told apart by their id
        }
        return options;
    }

    // Both receivers are announced before any test looks for a device, and the server must be
    // listening before a cast, since a receiver fetches its media from it.
    void SetUp() override {
        _responder.addDevice(fakecast::announcementOf(_receiver));
        _responder.addDevice(fakecast::announcementOf(_den));
        _server.start();
        ASSERT_TRUE(_server.waitUntilListening(5000));
    }

    // Runs even when a test stopped at a failed ASSERT, so a server or connection left open by
    // that test does not outlive it.
    void TearDown() override {
        _server.stop();
        _controller.disconnect();
    }

    // The default target is the receiver that refuses AC-3, together with AC-3 as the audio. A
    // test that wants the first load to succeed names "Den" or asks for AAC.
    StreamRequest request(const fs::path& file, ReceiverAudio audio = ReceiverAudio::Ac3) const {
        StreamRequest result;
        result.videoFile = file;
        result.deviceName = "Living Room";
        result.profile = ReceiverProfile::forAudio(audio);
        return result;
    }

    // The step and cause of the error `work` raises, with its message.
    template <typename Work>
    static std::optional<StreamSessionError> errorOf(Work&& work) {
        // Only the session's own error type is caught. Another exception passes through and fails
        // the test, so an unwrapped cause cannot be mistaken for an expected error.
        try {
            work();
        } catch (const StreamSessionError& e) {
            return e;
        }
        return std::nullopt;
    }

    // The movie bytes the receiver fetched for its last load.
    std::string lastMovieFetched() const {
        const auto fetches = _receiver.fetches();
        // Goes backwards from the newest fetch, because one receiver may have loaded several
        // movies. Without a movie fetch the result is empty.
        for (auto it = fetches.rbegin(); it != fetches.rend(); ++it) {
            if (it->url.find(MediaServer::URL_MOVIE) != std::string::npos) return it->body;
        }
        return {};
    }

    // Members are made in this order and destroyed in reverse. Each one is built from those above
    // it, and the session, which uses the processing, server and controller, comes last and goes
    // first.
    test::TempDir _storage;
    FakeCastReceiver _receiver{receiverOptions("Living Room", true)};
    FakeCastReceiver _den{receiverOptions("Den", false)};
    FakeMdnsResponder _responder{FakeMdnsResponder::Options{}};
    MediaServer _server{"127.0.0.1", chooseFreePort()};
    CastEventObserver _observer;
    CastController _controller{"Welmo", _observer, _responder.discoveryOptions(3s)};
    MediaProcessingService _processing{_storage.path()};
    StreamSession _session{_processing, _server, _controller};
};

TEST_F(StreamSessionTest, EachStepHandsTheNextItsPlan) {
    const fs::path input = test::makeClip(test::smallClip(test::matroskaClip()));
    test::TempDir dir;
    const fs::path srt = dir / "words.srt";
    test::writeFile(srt, "1\n00:00:00,000 --> 00:00:01,000\nHello there\n");
    StreamRequest asked = request(input, ReceiverAudio::Ac3);
    // The subtitles are wrapped as a source and not yet converted. The work on them is done in the
    // process step.
    asked.subtitles = std::make_shared<SubtitlesFromFile>(_processing, srt);

    std::vector<int> reports;
    // The progress callback is given here, since process takes nothing but the plan.
    const PreparedStream prepared =
        _session.prepare(asked, [&](int percentage, bool) { reports.push_back(percentage); });
    EXPECT_EQ(prepared.inputContainer, "mkv");
    EXPECT_EQ(prepared.outputContainer, "mp4");
    EXPECT_EQ(prepared.metaData.title, input.stem().string());
    // The clip is a Matroska file, while the profile wants mp4, so a copy has to be made.
    EXPECT_TRUE(prepared.requiresProcessing());
    EXPECT_TRUE(fs::is_empty(_storage.path())) << "nothing is written before process";

    const auto processed = _session.process(prepared);
    ASSERT_TRUE(processed);
    EXPECT_TRUE(processed->processedNow);
    EXPECT_EQ(processed->movieFile, _storage / "movie.mp4");
    EXPECT_EQ(processed->subtitlesFile, _storage / "subtitles.vtt");
    EXPECT_EQ(processed->servedCodecs, (Codecs{"h264", "ac3"}));
    // The finished stream carries the parameters it was made with. They are passed to prepare
    // further down to recognise the copy.
    EXPECT_EQ(processed->params, prepared.conversion().params);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 100);

    // A receiver that decodes AC-3 plays it.
    ProcessedStream toDen = *processed;
    toDen.request.deviceName = "Den";
    std::vector<StreamSession::CastStage> stages;
    _session.cast(toDen, [&](StreamSession::CastStage stage) { stages.push_back(stage); });
    EXPECT_EQ(stages, (std::vector<StreamSession::CastStage>{StreamSession::CastStage::Connecting,
                                                            StreamSession::CastStage::Loading}));
    const auto loads = _den.received(NS_MEDIA, "LOAD");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["media"]["contentType"], "video/mp4");
    EXPECT_EQ(loads[0]["media"]["metadata"]["title"], input.stem().string());
    // The one track is the subtitle file.
    EXPECT_EQ(loads[0]["media"]["tracks"].size(), 1u);
    EXPECT_EQ(_server.mediaContent().movieFile(), _storage / "movie.mp4");

    // Preparing again with the parameters of that run: the copy is there and is not made again.
    const PreparedStream again = _session.prepare(asked, {}, nullptr, processed->params);
    EXPECT_TRUE(again.alreadyProcessed);
    EXPECT_FALSE(again.requiresProcessing());
    const auto reused = _session.process(again);
    ASSERT_TRUE(reused);
    // The file is the same as before, but processedNow is false, so a caller can tell a reused
    // copy from a new one.
    EXPECT_FALSE(reused->processedNow);
    EXPECT_EQ(reused->movieFile, _storage / "movie.mp4");
    _controller.disconnect();
}

TEST_F(StreamSessionTest, ACancelledRunEndsTheProcessStepWithNothing) {
    test::ClipSpec recipe = test::smallClip(test::matroskaClip());
    recipe.duration = 20.0;  // long enough that the run is still going at its first report
    const fs::path input = test::makeClip(recipe);
    auto cancel = std::make_shared<CancelEvent>();
    // The first report that is not the final one sets the event, so the run is cancelled from
    // inside its own progress callback.
    const PreparedStream plan = _session.prepare(
        request(input), [&](int, bool complete) { if (!complete) cancel->set(); }, cancel);
    // A cancelled run is an empty result and not an error, so no exception may leave this call.
    EXPECT_FALSE(_session.process(plan));
    EXPECT_FALSE(fs::exists(_storage / "movie.mp4"));
    // The copy is written under the .part name until it is complete. After a cancel neither name
    // may be left, or a later run could take half a movie for a whole one.
    EXPECT_FALSE(fs::exists(_storage / "movie.mp4.part"));
}

// The error names the step that failed and what failed in it; the message is the cause's.
TEST_F(StreamSessionTest, TheErrorNamesTheStepAndTheCause) {
    test::TempDir dir;
    const fs::path notAVideo = dir / "broken.mkv";
    test::writeFile(notAVideo, "not a video");
    const fs::path garbage = dir / "garbage.srt";
    test::writeFile(garbage, "this is not a subtitle file at all\n");
    const fs::path input = test::makeClip(test::smallClip(test::playableClip()));

    // Prepare has to succeed for these files. A bad subtitle file is found only when process reads
    // it, which is why the expected step is Process.
    auto withSubtitles = [&](const fs::path& file) {
        StreamRequest asked = request(input);
        asked.subtitles = std::make_shared<SubtitlesFromFile>(_processing, file);
        return _session.process(_session.prepare(asked));
    };
    // Process does not return empty here, since no cancel event was given, so its result is used
    // without a check.
    auto castTo = [&](const std::string& device) {
        StreamRequest asked = request(input);
        asked.deviceName = device;
        _session.cast(*_session.process(_session.prepare(asked)));
    };
    // The work is stored as a function so that it runs inside errorOf, under the trace of its own
    // row.
    struct Case {
        const char* name;
        std::function<void()> work;
        Step step;
        Cause cause;
        std::string message;
        bool loadRefused;
    };
    const std::vector<Case> cases = {
        {"not a video", [&] { _session.prepare(request(notAVideo)); }, Step::Prepare, Cause::Media, "broken.mkv",
         false},
        {"no such audio stream",
         [&] {
             StreamRequest asked = request(input);
             // The clip has fewer audio streams than this index needs, and prepare already rejects
             // it before anything is written.
             asked.audioStream = 3;
             _session.prepare(asked);
         },
         Step::Prepare, Cause::Media, "no audio stream 3", false},
        {"malformed subtitles", [&] { withSubtitles(garbage); }, Step::Process, Cause::Subtitle,
         "Could not detect subtitle format or content malformed!", false},
        {"missing subtitle file", [&] { withSubtitles(dir / "missing.srt"); }, Step::Process, Cause::Subtitle,
         "missing.srt", false},
        {"no such device", [&] { castTo("Nobody"); }, Step::Cast, Cause::Cast,
         "Could not find device by name 'Nobody'!", false},
        {"AC-3 refused", [&] { castTo("Living Room"); }, Step::Cast, Cause::Cast, "LOAD_FAILED", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = errorOf(c.work);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->step(), c.step) << stepName(error->step());
        EXPECT_EQ(error->cause(), c.cause) << causeName(error->cause());
        // Only a part of the text is compared, since the rest may hold a path or words from the
        // library below.
        EXPECT_THAT(error->what(), HasSubstr(c.message));
        EXPECT_EQ(error->loadRefused(), c.loadRefused);
        // The underlying exception travels with the error, so a caller can still rethrow it and
        // look at its exact type.
        EXPECT_TRUE(error->original());
    }
}

// The receiver refuses AC-3: the audio alone is converted to AAC and the load goes through.
TEST_F(StreamSessionTest, ARefusedAc3StreamPlaysWithItsAudioConverted) {
    // In the first row the file itself is served. In the second a converted copy is served, made
    // from the clip's audio stream 1. A retry must work from either.
    const struct {
        const char* name;
        test::ClipSpec recipe;
        StreamId audio;
    } cases[] = {
        {"served as it is", test::smallClip(test::playableClip()), 0},
        {"a processed copy", test::smallClip(test::matroskaClip("aac", 2)), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = test::makeClip(c.recipe);
        StreamRequest asked = request(input);
        asked.audioStream = c.audio;
        const auto refused = _session.process(_session.prepare(asked));
        ASSERT_TRUE(refused);
        // The request names "Living Room" with AC-3, so this load is refused every time.
        const auto error = errorOf([&] { _session.cast(*refused); });
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->loadRefused()) << error->what();
        // The cast client's refusal, with what the receiver said.
        try {
            // Rethrowing is the way to get the concrete type out of a stored exception pointer.
            // The last catch turns a wrong type into a failure with a clear message.
            std::rethrow_exception(error->original());
        } catch (const LoadRefused& e) {
            EXPECT_EQ(e.detailedErrorCode(), 102);
            EXPECT_EQ(e.reason(), std::nullopt);
        } catch (...) {
            ADD_FAILURE() << "not the receiver's refusal";
        }
        // Taken before the retry runs, because the converted copy can be written to the same
        // movie.mp4 and replace the file measured here.
        const std::string videoBefore = packetSum(refused->movieFile, "v");

        // The retry is a complete new request. It goes through prepare, process and cast again
        // like one from the user.
        const auto retry = StreamSession::audioRetryOf(*error, *refused);
        ASSERT_TRUE(retry);
        const PreparedStream conversion = _session.prepare(*retry);
        EXPECT_TRUE(conversion.requiresProcessing());
        EXPECT_TRUE(conversion.conversion().transcodeAudio());
        // The refusal was about the audio, so the video must be copied. The packet sums compared
        // further down prove the same on the written file.
        EXPECT_FALSE(conversion.conversion().transcodeVideo());
        const auto converted = _session.process(conversion);
        ASSERT_TRUE(converted);
        EXPECT_EQ(converted->servedCodecs, (Codecs{"h264", "aac"}));
        EXPECT_EQ(converted->title, input.stem().string());
        _session.cast(*converted);
        // The receiver starts playing on its own after the load, so its state is polled for up to
        // 10 s instead of being read once.
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.player().playerState == "PLAYING"; }, 10s));
        // The title must still come from the input file's name and not from the name of the copy
        // that is served.
        EXPECT_EQ(_receiver.player().loadRequest["media"]["metadata"]["title"], input.stem().string());
        EXPECT_EQ(packetSum(converted->movieFile, "v"), videoBefore) << "the video is not encoded again";
        const auto audios = test::streamsOfType(test::ffprobe(converted->movieFile), "audio");
        ASSERT_EQ(audios.size(), 1u);
        EXPECT_EQ(audios[0]["codec_name"], "aac");
        // Closes the connection so that the next row starts with one of its own.
        _controller.disconnect();
    }
}

// Only a load the receiver refused while AC-3 was served is tried again, with the audio in AAC.
TEST(StreamSessionRetryTest, OnlyARefusedLoadOfAc3AudioIsTriedAgainWithAac) {
    // Built by hand, with no file behind the path: the decision depends on the error and on the
    // fields of this struct alone.
    ProcessedStream served;
    served.request.videoFile = "/films/film.mkv";
    served.request.profile = ReceiverProfile::forAudio(ReceiverAudio::Ac3);
    served.movieFile = "/films/film.mkv";
    served.title = "Film";
    const struct {
        const char* name;
        bool loadRefused;
        std::string servedAudio;
        bool retried;
    } cases[] = {
        {"AC-3 refused", true, "ac3", true},
        {"AAC refused", true, "aac", false},
        {"no audio refused", true, "", false},
        {"AC-3, another cast failure", false, "ac3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second codec is the audio actually served. It is empty for a movie without sound,
        // where converting the audio could not help.
        served.servedCodecs = Codecs{"h264", c.servedAudio};
        // The row's flag alone says whether the receiver refused the load. Without it the same
        // Cast step and cause must not lead to a retry.
        const StreamSessionError error(Step::Cast, Cause::Cast, "refused", nullptr, c.loadRefused);
        const auto retry = StreamSession::audioRetryOf(error, served);
        ASSERT_EQ(retry.has_value(), c.retried);
        if (retry) {
            EXPECT_EQ(retry->profile.audio(), ReceiverAudio::Aac);
            // The title shown for the served stream is carried over, so the retry does not appear
            // under another name.
            EXPECT_EQ(retry->title, "Film");
        }
    }
}

// A stream sent with its HEVC as it is falls back to the safe profile, HEVC remembered, when the
// receiver refused its load or its player ended in ERROR before it played ten seconds past its
// start; any other end, or a stream made for the safe profile already, does not.
TEST(StreamSessionRetryTest, ARefusalOrAnEarlyPlayerErrorFallsBackToTheSafeProfile) {
    ProcessedStream served;
    served.request.videoFile = "/films/film.mkv";
    served.movieFile = "/films/film.mkv";
    // HEVC is sent as it is and is thus the codec that a fallback has to report as refused.
    served.servedCodecs = Codecs{"hevc", "ac3"};
    const ReceiverProfile capable = ReceiverProfile::forCapabilities({"hevc"}, ReceiverAudio::Ac3);
    const ReceiverProfile safe = ReceiverProfile::forAudio(ReceiverAudio::Ac3);
    // An ASSERT inside the lambda leaves only the lambda. A failing row is recorded and the loops
    // below go on with the next one.
    const auto check = [&](const std::optional<StreamSession::Fallback>& fallback, bool expected) {
        ASSERT_EQ(fallback.has_value(), expected);
        if (fallback) {
            EXPECT_TRUE(fallback->request.profile.isSafe());
            EXPECT_EQ(fallback->request.videoFile, served.request.videoFile);
            // The start position is kept, so a resumed film does not begin again at 0 after the
            // fallback.
            EXPECT_EQ(fallback->request.startAt, served.request.startAt);
            EXPECT_EQ(fallback->refusedCodecs, std::vector<std::string>{"hevc"});
        }
    };

    // A load that fails falls back on two conditions together: the receiver refused it, and the
    // stream was made for more than the safe profile.
    const struct {
        const char* name;
        bool loadRefused;
        ReceiverProfile profile;
        bool fallsBack;
    } loads[] = {
        {"LOAD_FAILED", true, capable, true},
        {"another cast failure", false, capable, false},
        {"LOAD_FAILED of a stream made for the safe profile", true, safe, false},
    };
    for (const auto& c : loads) {
        SCOPED_TRACE(c.name);
        served.request.profile = c.profile;
        check(StreamSession::fallbackOf(StreamSessionError(Step::Cast, Cause::Cast, "refused", nullptr, c.loadRefused),
                                        served),
              c.fallsBack);
    }

    // Progress is measured from the start position. With a start at 600 s, reaching 605 is 5 s and
    // falls back, while 610 is 10 s and does not, so the limit itself is outside. With no position
    // reached, the stream counts as not played.
    const struct {
        const char* name;
        CastConnectionState connection;
        CastPlayerState player;
        std::optional<std::string> idleReason;
        std::optional<TimeUnit> startAt;
        std::optional<TimeUnit> reached;
        ReceiverProfile profile;
        bool fallsBack;
    } ends[] = {
        {"ERROR after 3 s", CastConnectionState::Connected, CastPlayerState::Idle, "ERROR", {}, Seconds(3), capable,
         true},
        {"ERROR before it played", CastConnectionState::Connected, CastPlayerState::Idle, "ERROR", {}, {}, capable,
         true},
        {"ERROR 5 s after a resumed start", CastConnectionState::Connected, CastPlayerState::Idle, "ERROR",
         Seconds(600), Seconds(605), capable, true},
        {"ERROR after 10 s", CastConnectionState::Connected, CastPlayerState::Idle, "ERROR", {}, Seconds(10), capable,
         false},
        {"ERROR 10 s after a resumed start", CastConnectionState::Connected, CastPlayerState::Idle, "ERROR",
         Seconds(600), Seconds(610), capable, false},
        {"FINISHED", CastConnectionState::Connected, CastPlayerState::Idle, "FINISHED", {}, Seconds(3), capable, false},
        {"CANCELLED", CastConnectionState::Connected, CastPlayerState::Idle, "CANCELLED", {}, Seconds(3), capable,
         false},
        {"still playing", CastConnectionState::Connected, CastPlayerState::Playing, {}, {}, Seconds(3), capable, false},
        {"connection gone", CastConnectionState::Disconnected, CastPlayerState::Idle, "ERROR", {}, Seconds(3), capable,
         false},
        {"ERROR of a stream made for the safe profile", CastConnectionState::Connected, CastPlayerState::Idle, "ERROR",
         {}, Seconds(3), safe, false},
    };
    for (const auto& c : ends) {
        SCOPED_TRACE(c.name);
        // The served stream is shared by all rows, so both the profile and the start have to be
        // set anew each time, or a value from the row before would remain.
        served.request.profile = c.profile;
        served.request.startAt = c.startAt;
        CastState state;
        state.connection = c.connection;
        state.mediaState.playerState = c.player;
        // The reason counts only together with an idle player on an open connection: the row with
        // the lost connection also says ERROR and must not fall back.
        state.mediaState.idleReason = c.idleReason;
        check(StreamSession::fallbackOf(state, c.reached, served), c.fallsBack);
    }
}

// With AAC chosen, an AAC file reaches the receiver as it is or remuxed, never encoded again.
TEST_F(StreamSessionTest, AnAacFileWithAacChosenIsNeverEncodedAgain) {
    // The same streams are put into two containers. Only the container decides whether a new file
    // is needed.
    const struct {
        const char* name;
        std::string container;
        bool remuxed;
    } cases[] = {
        {"mp4 served as it is", "mp4", false},
        {"mkv remuxed", "mkv", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ClipSpec recipe = test::smallClip(test::matroskaClip());
        recipe.container = c.container;
        recipe.channelLayout = "5.1";
        const fs::path input = test::makeClip(recipe);
        const PreparedStream plan = _session.prepare(request(input, ReceiverAudio::Aac));
        // Processing does not mean encoding. The mkv row needs a new container, while both checks
        // below say that its streams are copied.
        EXPECT_EQ(plan.requiresProcessing(), c.remuxed);
        EXPECT_FALSE(plan.conversion().transcodeAudio());
        EXPECT_FALSE(plan.conversion().transcodeVideo());
        const auto processed = _session.process(plan);
        ASSERT_TRUE(processed);
        // Where nothing had to be done, the stream points at the input itself, and no copy is made
        // in the storage.
        EXPECT_EQ(processed->movieFile == input, !c.remuxed);
        _session.cast(*processed);
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.player().playerState == "PLAYING"; }, 10s));
        // Equal sums mean that the audio packets were taken over unchanged, which the codec name
        // alone could not show.
        EXPECT_EQ(packetSum(processed->movieFile, "a"), packetSum(input, "a"));
        if (!c.remuxed) {
            // The file is compared as raw bytes with what the receiver fetched, so the server is
            // checked as well as the choice of file.
            std::ifstream file(input, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_EQ(lastMovieFetched(), bytes) << "the receiver gets the file itself";
        }
        _controller.disconnect();
    }
}

// Playing while converting: the LOAD names the playlist with what a player needs to read fMP4
// segments, the receiver fetches it as a web player does, and the same job later finds its segments.
TEST_F(StreamSessionTest, ASegmentedStreamIsLoadedAsHlsAndItsSegmentsGoWithIt) {
    test::ClipSpec recipe = test::smallClip(test::segmentableClip(6.0));
    const fs::path input = test::makeClip(recipe);
    test::TempDir dir;
    const fs::path srt = dir / "words.srt";
    test::writeFile(srt, "1\n00:00:00,000 --> 00:00:01,000\nHello there\n");
    StreamRequest asked = request(input, ReceiverAudio::Ac3);
    // "Den" decodes AC-3, so the first load goes through and the fetches below belong to one
    // undisturbed start.
    asked.deviceName = "Den";
    asked.subtitles = std::make_shared<SubtitlesFromFile>(_processing, srt);
    asked.playWhileConverting = true;

    const PreparedStream prepared = _session.prepare(asked);
    // The segment plan is already there after prepare, although no segment has been made. Its
    // presence is what tells a segmented stream from a whole file.
    ASSERT_TRUE(prepared.segments);
    const auto processed = _session.process(prepared);
    ASSERT_TRUE(processed);
    ASSERT_TRUE(processed->converter);
    EXPECT_FALSE(processed->processedNow) << "no second question";
    // There is no converted movie to name, so the input stands here. What is really served comes
    // from the converter's folder.
    EXPECT_EQ(processed->movieFile, input);
    EXPECT_EQ(processed->servedCodecs, (Codecs{"h264", "ac3"}));
    // Process returns as soon as playing can start, not when the conversion is done. One segment
    // is enough for that.
    EXPECT_GE(processed->converter->madeCount(), 1u);
    EXPECT_FALSE(fs::exists(_storage / "movie.mp4")) << "no whole copy is made";

    _server.mediaContent().setThumbnailFile(srt);  // any file stands for the icon here
    _session.cast(*processed);
    const auto loads = _den.received(NS_MEDIA, "LOAD");
    ASSERT_EQ(loads.size(), 1u);
    const auto& media = loads[0]["media"];
    EXPECT_EQ(media["contentType"], "application/vnd.apple.mpegurl");
    // A missing address becomes "?", which fails the comparison instead of dereferencing an empty
    // optional.
    EXPECT_EQ(media["contentId"], _server.playlistUrl().value_or("?"));
    EXPECT_EQ(media["hlsSegmentFormat"], "fmp4");
    EXPECT_EQ(media["hlsVideoSegmentFormat"], "fmp4");
    EXPECT_EQ(media["streamType"], "BUFFERED");
    // The full length is announced at the load, while most of the film may still be unmade. The
    // tolerance allows for a clip that is not cut to exactly 6 s.
    EXPECT_NEAR(media["duration"].get<double>(), 6.0, 0.1);
    EXPECT_EQ(media["metadata"]["title"], input.stem().string());
    EXPECT_EQ(media["metadata"]["images"][0]["url"], _server.thumbnailUrl().value_or("?"));
    ASSERT_EQ(media["tracks"].size(), 1u);
    EXPECT_EQ(media["tracks"][0]["trackContentId"], _server.subtitleUrl().value_or("?"));
    // One active id for one track: the subtitles are switched on from the start.
    EXPECT_EQ(loads[0]["activeTrackIds"].size(), 1u);
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return _den.player().playerState == "PLAYING"; }, 30s));

    // Playlist, init segment, the first two segments, then the subtitles: the HLS ones scripted.
    const auto fetches = _den.fetches();
    // Guards the indexes used below. A shorter list would otherwise be read past its end.
    ASSERT_GE(fetches.size(), 5u);
    EXPECT_THAT(fetches[0].url, HasSubstr("playlist.m3u8"));
    // The end marker makes the playlist a finished one from the first fetch, although later
    // segments are still being made when it is served.
    EXPECT_THAT(fetches[0].body, HasSubstr("#EXT-X-ENDLIST"));
    EXPECT_THAT(fetches[1].url, HasSubstr("init.mp4"));
    EXPECT_THAT(fetches[2].url, HasSubstr("segment-00000.m4s"));
    EXPECT_THAT(fetches[3].url, HasSubstr("segment-00001.m4s"));
    // The first four are the HLS files. Each must carry an Origin header, as a web player's
    // scripted requests do, which also keeps the server's cross-origin answers under test.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fetches[i].status, 200) << fetches[i].url;
        EXPECT_FALSE(fetches[i].origin.empty()) << fetches[i].url;
    }
    EXPECT_THAT(fetches[4].body, ::testing::StartsWith("WEBVTT"));

    const std::size_t total = processed->converter->plan().size();
    // Waits for the last segment, so that the number taken over by the second stream can be
    // compared exactly.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return processed->converter->madeCount() == total; }, 60s));
    const fs::path folder = processed->converter->folder();
    // The request sets no cache size, so the bound must be the default for this storage folder.
    EXPECT_EQ(processed->converter->bound(), SegmentConverter::defaultBound(_storage.path()));
    // The same stream started again while this one is on: it takes over every segment made.
    const auto again = _session.process(_session.prepare(asked));
    ASSERT_TRUE(again && again->converter);
    // Checked right after process, with the same folder below: the segments were found there and
    // not made a second time.
    EXPECT_EQ(again->converter->madeCount(), total);
    EXPECT_EQ(again->converter->folder(), folder);
    _session.cast(*again);
    // Called without an argument this ends the stream that is on now. The playlist address and the
    // folder must both be gone afterwards.
    _session.endConversion();
    EXPECT_FALSE(_server.playlistUrl());
    EXPECT_FALSE(fs::exists(folder)) << "the segments go with the stream";
    _controller.disconnect();
}

// However a stream ends (the CLI and the window call endConversion on a disconnect, a stop, the
// end of the film and the close; a new stream ends the one before), its converter stops at once
// and its folder goes. The bound asked for is the converter's.
TEST_F(StreamSessionTest, AStreamThatEndsStopsItsConversionAndRemovesItsSegments) {
    // Noise makes segments of about a MiB: the bound of one holds the converter a segment or
    // two ahead of what the receiver fetched.
    test::ClipSpec noisy = test::segmentableClip(60.0);
    noisy.videoFilter = "noise=alls=100:allf=t+u";
    const fs::path input = test::makeClip(noisy);
    ASSERT_FALSE(input.empty());
    const fs::path other = test::makeClip(test::smallClip(test::segmentableClip(3.0)));
    ASSERT_FALSE(other.empty());
    StreamRequest asked = request(input);
    asked.deviceName = "Den";
    asked.playWhileConverting = true;
    // A bound of 1 MiB keeps the converter far from the end of a 60-second clip, so there is
    // unfinished work to stop when the stream ends.
    asked.segmentCacheMiB = 1;
    // The two rows reach the same state in different ways: by a direct call, and by starting
    // another stream in place of this one.
    const struct {
        const char* name;
        std::function<void()> end;
    } ways[] = {
        {"ended", [&] { _session.endConversion(); }},
        {"a new stream", [&] {
             StreamRequest next = request(other);
             next.deviceName = "Den";
             next.playWhileConverting = true;
             const auto started = _session.process(_session.prepare(next));
             // This ASSERT returns from the lambda only. The checks after way.end() still run for
             // the first stream.
             ASSERT_TRUE(started && started->converter);
             _session.cast(*started);
             // Ends the second stream too, otherwise its folder would still be there when the
             // storage is checked at the end.
             _session.endConversion();
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const auto processed = _session.process(_session.prepare(asked));
        ASSERT_TRUE(processed && processed->converter);
        // Refers to the converter owned by processed, so it can still be questioned after the
        // session has let it go.
        const auto& converter = processed->converter;
        EXPECT_EQ(converter->bound(), SegmentConverter::MIB);
        _session.cast(*processed);
        way.end();
        EXPECT_FALSE(fs::exists(converter->folder()));
        // A stopped converter answers at once and makes nothing more.
        const std::size_t made = converter->madeCount();
        // The next check needs unmade segments. If the whole clip were done, asking for the last
        // one would not show that the converter had stopped.
        ASSERT_LT(made, converter->plan().size());
        EXPECT_EQ(converter->segment(converter->plan().size() - 1, 120s).status, SegmentConverter::Status::Busy);
        EXPECT_EQ(converter->madeCount(), made);
        _controller.disconnect();
    }
    // Neither way may leave a folder behind, whether it belonged to the stream under test or to
    // the one that replaced it.
    EXPECT_TRUE(fs::is_empty(_storage.path()));
}

// The window ends a stream in the background: run late, after the next stream started, that end
// leaves the next stream's conversion alone.
TEST_F(StreamSessionTest, TheLateEndOfAStreamLeavesTheNextOneAlone) {
    StreamRequest first = request(test::makeClip(test::smallClip(test::segmentableClip(3.0))));
    StreamRequest second = request(test::makeClip(test::smallClip(test::segmentableClip(4.0))));
    // Both streams go to the same receiver and the same session, so the second takes the place of
    // the first as soon as it is processed.
    first.deviceName = second.deviceName = "Den";
    first.playWhileConverting = second.playWhileConverting = true;
    const auto ended = _session.process(_session.prepare(first));
    ASSERT_TRUE(ended && ended->converter);
    const auto next = _session.process(_session.prepare(second));
    ASSERT_TRUE(next && next->converter);
    _session.cast(*next);

    // The argument names the stream that is meant. It is no longer the current one, so the
    // playlist and folder of the next stream have to stay.
    _session.endConversion(ended->converter);
    EXPECT_TRUE(_server.playlistUrl()) << "the next stream is still served";
    EXPECT_TRUE(fs::exists(next->converter->folder()));
    // With the current converter as the argument the same call does end the stream. This shows
    // that the call above was ignored because of its argument.
    _session.endConversion(next->converter);
    EXPECT_FALSE(_server.playlistUrl());
    EXPECT_FALSE(fs::exists(next->converter->folder()));
    _controller.disconnect();
}

// A file that cannot be cut without decoding it, or one that needs nothing, takes the whole-file road.
TEST_F(StreamSessionTest, WhatCannotOrNeedNotBeSegmentedIsCastWhole) {
    const struct {
        const char* name;
        test::ClipSpec recipe;
        bool processing;
    } cases[] = {
        {"needs nothing", test::smallClip(test::playableClip()), false},
        {"copied video without a key frame index", [] {
             test::ClipSpec recipe = test::smallClip(test::segmentableClip(3.0));
             recipe.container = "ts";
             return recipe;
         }(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = test::makeClip(c.recipe);
        ASSERT_FALSE(input.empty());
        StreamRequest asked = request(input);
        // Both rows ask for segments. The request is a wish that prepare may turn down, and it
        // does so without an error.
        asked.playWhileConverting = true;
        const PreparedStream prepared = _session.prepare(asked);
        // The first row is served as it is. The second still needs a conversion, but gets it as
        // one whole file, so the missing segment plan alone does not mean that there is nothing to
        // do.
        EXPECT_EQ(prepared.requiresProcessing(), c.processing);
        EXPECT_FALSE(prepared.segments);
    }
}

// A receiver without AC-3 refuses a segmented stream with AC-3 outright; converted to AAC it plays,
// still segmented.
TEST_F(StreamSessionTest, ARefusedAc3SegmentedStreamPlaysWithItsAudioConverted) {
    const fs::path input = test::makeClip(test::smallClip(test::segmentableClip(3.0)));
    StreamRequest asked = request(input);
    asked.playWhileConverting = true;
    const auto refused = _session.process(_session.prepare(asked));
    // Process succeeds, because the converter knows nothing of the receiver. The refusal comes
    // only with the load.
    ASSERT_TRUE(refused && refused->converter);
    const auto error = errorOf([&] { _session.cast(*refused); });
    ASSERT_TRUE(error);
    const auto retry = StreamSession::audioRetryOf(*error, *refused);
    ASSERT_TRUE(retry) << error->what();
    // Nobody has called endConversion yet: a failed cast ends the conversion by itself.
    EXPECT_FALSE(_server.playlistUrl()) << "a stream that does not play is not converted on";

    // The retry request keeps the wish to play while converting, so a converter is expected again
    // instead of a whole copy.
    const auto converted = _session.process(_session.prepare(*retry));
    ASSERT_TRUE(converted && converted->converter);
    EXPECT_EQ(converted->servedCodecs, (Codecs{"h264", "aac"}));
    _session.cast(*converted);
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.player().playerState == "PLAYING"; }, 30s));
    EXPECT_EQ(_receiver.player().loadRequest["media"]["contentType"], "application/vnd.apple.mpegurl");
    _session.endConversion();
    _controller.disconnect();
}

// The conversion fails after its first segment (a seek lands where the input can no longer be
// read), while the stream plays or before the load went through: the process step has returned
// normally, and the watch is told once, never before the stream plays.
TEST_F(StreamSessionTest, AConversionFailingAfterItsFirstSegmentIsToldToTheWatchOnce) {
    // Made once and copied for each pass, because a pass replaces its input with a broken file.
    const fs::path original = test::makeClip(test::smallClip(test::segmentableClip(30.0)));
    for (const bool castFirst : {true, false}) {
        SCOPED_TRACE(castFirst ? "while it plays" : "before it plays");
        test::TempDir dir;
        const fs::path input = dir / "film.mkv";
        fs::copy_file(original, input);
        StreamRequest asked = request(input);
        asked.deviceName = "Den";
        asked.playWhileConverting = true;

        // The converter is held after its third segment until the seek is in.
        std::promise<void> seekIn;
        std::shared_future<void> seekInFuture = seekIn.get_future().share();
        std::promise<void> held;
        std::atomic<int> reports{0};
        // Carries the message from the converter's side to the test. The counter beside it shows
        // how often the watch was told.
        std::promise<std::string> failed;
        std::atomic<int> failures{0};
        ConversionWatch watch{[&](int, bool) {
                                  // A promise can be set only once, so the count has to match 3
                                  // exactly. Blocking in this callback is what stops the converter
                                  // between segments.
                                  if (++reports == 3) {
                                      held.set_value();
                                      // The wait has a limit, so a test that fails before its seek
                                      // does not leave the converter blocked for good.
                                      seekInFuture.wait_for(60s);
                                  }
                              },
                              [&](const std::string& message) {
                                  // Only the first failure sets the promise. A second one is still
                                  // counted, and the check at the end of the pass would find it.
                                  if (failures++ == 0) failed.set_value(message);
                              },
                              {}};
        const PreparedStream prepared = _session.prepare(asked, {}, nullptr, std::nullopt, watch);
        ASSERT_TRUE(prepared.segments);
        const std::size_t total = prepared.segments->plan.size();
        // With more than six segments and a halt after three, the last segment cannot have been
        // made when it is asked for.
        ASSERT_GT(total, 6u);
        const auto processed = _session.process(prepared);
        ASSERT_TRUE(processed && processed->converter);
        if (castFirst) {
            _session.cast(*processed);
            ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return _den.player().playerState == "PLAYING"; }, 30s));
        }

        // From here on the converter is known to stand still, so the file can be exchanged without
        // a race.
        ASSERT_EQ(held.get_future().wait_for(60s), std::future_status::ready);
        // The input is replaced by what cannot be read; the seek restarts the conversion on it.
        test::writeFile(dir / "broken.mkv", "not a movie");
        // A rename puts another file under the name, while a reader that already has the old one
        // open keeps reading it. The new content is met only when the conversion opens the input
        // again, which the seek brings about.
        fs::rename(dir / "broken.mkv", input);
        // Asking for the last segment registers the seek. The converter is still held, so the
        // short wait runs out and the answer is Busy and not Failed.
        const auto far = processed->converter->segment(total - 1, 10ms);
        EXPECT_EQ(far.status, SegmentConverter::Status::Busy);
        seekIn.set_value();
        if (!castFirst) {
            // The failure can be read from the stream before the watch has been told, so the test
            // can wait for it here without using the callback.
            ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return processed->conversionFailed().has_value(); }, 60s));
            EXPECT_EQ(failures.load(), 0) << "held until the stream plays";
            // What was made plays; the failure is told as the load goes through.
            _session.cast(*processed);
            // No waiting is needed in this pass: the watch has been told by the time cast returns.
            EXPECT_EQ(failures.load(), 1);
        }
        auto message = failed.get_future();
        // In the pass that cast first, the failure arrives at some later moment on another thread,
        // so it is awaited with a limit.
        ASSERT_EQ(message.wait_for(60s), std::future_status::ready);
        EXPECT_THAT(message.get(), HasSubstr("film.mkv"));
        EXPECT_THAT(processed->conversionFailed().value_or(""), HasSubstr("film.mkv"));
        // Even with no time to wait the answer is now Failed: a caller is not kept asking for a
        // segment that will never come.
        EXPECT_EQ(processed->converter->segment(total - 1, 0ms).status, SegmentConverter::Status::Failed);
        _session.endConversion();
        _controller.disconnect();
        // Counted again after the stream is closed, since ending it must not report the same
        // failure a second time.
        EXPECT_EQ(failures.load(), 1);
    }
    for (const auto& entry : fs::directory_iterator(_storage.path())) {
        if (!entry.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(entry.path())) {
            EXPECT_EQ(file.path().extension() == ".m4s" || file.path().filename() == "init.mp4", true)
                << "nothing half made under another name: " << file.path();
        }
    }
}

// The input cannot be read once the conversion starts: no first segment, so the process step
// raises the failure and the watch is never told.
TEST_F(StreamSessionTest, AConversionFailingBeforeItsFirstSegmentIsTheProcessStepsError) {
    test::TempDir dir;
    const fs::path input = dir / "film.mkv";
    // The test works on a copy, so the clip made by the fixture support keeps its content.
    fs::copy_file(test::makeClip(test::smallClip(test::segmentableClip(3.0))), input);
    StreamRequest asked = request(input);
    asked.deviceName = "Den";
    asked.playWhileConverting = true;
    std::atomic<int> failures{0};
    // Of the watch only the failure callback is set. The empty ones must be accepted as they are.
    const PreparedStream prepared =
        _session.prepare(asked, {}, nullptr, std::nullopt, ConversionWatch{{}, [&](const std::string&) { ++failures; }, {}});
    // The input could still be read at this point, so planning succeeded. The exchange below
    // happens between the plan and its use.
    ASSERT_TRUE(prepared.segments);
    test::writeFile(dir / "broken.mkv", "not a movie");
    fs::rename(dir / "broken.mkv", input);
    const auto error = errorOf([&] { _session.process(prepared); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->step(), Step::Process);
    EXPECT_EQ(error->cause(), Cause::Media);
    EXPECT_THAT(error->what(), HasSubstr("film.mkv"));
    // The error has already reached the caller of process. Telling the watch as well would report
    // one failure twice.
    EXPECT_EQ(failures.load(), 0);
    // Without a first segment there is nothing to play, so no playlist may be offered.
    EXPECT_FALSE(_server.playlistUrl());
}

}  // namespace
}  // namespace welmo

namespace welmo {
namespace {

// The folder of the segmented stream's segments in the storage, once there is one.
std::optional<fs::path> segmentFolder(const fs::path& storage) {
    for (const auto& item : fs::directory_iterator(storage)) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // test for the prefix.
        if (item.is_directory() && item.path().filename().string().rfind("segments-", 0) == 0) {
            return item.path();
        }
    }
    return std::nullopt;
}

bool hasSegment(const fs::path& folder, std::size_t index) {
    char name[32];
    // The index is padded to five digits, so 3 gives segment-00003.m4s. The same names appear in
    // the receiver's fetches.
    std::snprintf(name, sizeof name, "segment-%05zu.m4s", index);
    return fs::exists(folder / name);
}

TEST_F(StreamSessionTest, AResumedStreamLoadsAtItsPositionAndConvertsFromItsSegment) {
    // The whole-file pass checks the load position alone, so a short clip is enough. The segmented
    // pass needs 40 s to have segments on both sides of the start.
    const fs::path whole = test::makeClip(test::smallClip(test::playableClip()));
    const fs::path segmentable = test::makeClip(test::smallClip(test::segmentableClip(40.0)));
    ASSERT_FALSE(whole.empty());
    ASSERT_FALSE(segmentable.empty());
    for (const bool segmented : {false, true}) {
        SCOPED_TRACE(segmented ? "segmented" : "whole file");
        StreamRequest asked = request(segmented ? segmentable : whole);
        asked.deviceName = "Den";
        asked.playWhileConverting = segmented;
        asked.startAt = Seconds(25);
        const PreparedStream prepared = _session.prepare(asked);
        ASSERT_EQ(prepared.segments.has_value(), segmented);
        const auto processed = _session.process(prepared);
        ASSERT_TRUE(processed);
        if (segmented) {
            // The run goes on from there towards the end: those before it are not made yet.
            const std::size_t first = prepared.segments->plan.segmentAt(25'000'000);
            // Ensures that the loop below has something to look at: with a first segment of 4 or
            // more it checks at least 2 and 3.
            ASSERT_GE(first, 4u);
            const auto folder = segmentFolder(_storage.path());
            ASSERT_TRUE(folder);
            EXPECT_TRUE(hasSegment(*folder, first));
            for (std::size_t i = 2; i < first; ++i) {
                EXPECT_FALSE(hasSegment(*folder, i)) << "segment " << i << " was made before the one that plays";
            }
        }
        _session.cast(*processed);
        // Both passes load on the same receiver, so the newest request is the one that belongs to
        // this pass.
        const auto load = _den.received(NS_MEDIA, "LOAD").back();
        EXPECT_EQ(load.at("currentTime"), 25) << load.dump();
        _session.endConversion();
    }
}

TEST_F(StreamSessionTest, TheNextEntryIsMadeReadyAheadAndPlaysOverTheOpenConnection) {
    const fs::path current = test::makeClip(test::smallClip(test::playableClip()));
    const fs::path next = test::makeClip(test::smallClip(test::segmentableClip(12.0)));
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(next.empty());
    StreamRequest first = request(current);
    first.deviceName = "Den";
    _session.cast(*_session.process(_session.prepare(first)));
    // Counted while the first entry is on, as the number to compare with after the second load.
    const int connections = _den.connectionsAccepted();

    StreamRequest second = request(next);
    second.deviceName = "Den";
    second.playWhileConverting = true;
    // Asks the cast step to load over the connection that is already open, which the count of
    // accepted connections confirms at the end.
    second.keepConnection = true;
    // The request comes from a function and not as a value. It captures second by reference, so
    // second has to stay alive as long as this object may call it.
    NextEntry ahead(_session, next, [&] { return second; });
    EXPECT_EQ(ahead.videoFile(), next);
    // The first segments appear while the current entry plays.
    ASSERT_TRUE(FakeCastReceiver::waitFor(
        [&] {
            const auto folder = segmentFolder(_storage.path());
            // Segments count from 0, so the last one made ahead has the index SEGMENTS_AHEAD - 1.
            return folder && hasSegment(*folder, NextEntry::SEGMENTS_AHEAD - 1);
        },
        60s));
    // Hands over the finished plan. It goes through process and cast like any other, so the caller
    // needs no separate path for an entry prepared ahead.
    const PreparedStream prepared = ahead.take();
    ASSERT_TRUE(prepared.segments);
    const auto processed = _session.process(prepared);
    ASSERT_TRUE(processed && processed->converter);
    // Process would return with a single segment. The higher count shows that it took over what
    // was made during the first entry.
    EXPECT_GE(processed->converter->madeCount(), NextEntry::SEGMENTS_AHEAD) << "the stream found what was made";
    _session.cast(*processed);
    // One load for each of the two entries. A higher number would mean that preparing ahead had
    // already disturbed the receiver.
    EXPECT_EQ(_den.received(NS_MEDIA, "LOAD").size(), 2u);
    EXPECT_EQ(_den.connectionsAccepted(), connections) << "no new connection for the next entry";
    _session.endConversion();

    // An entry that is no longer the next stops; what it was preparing is still handed over.
    NextEntry dropped(_session, next, [&] { return second; });
    dropped.stop();
    EXPECT_NO_THROW(dropped.take());
    // A failure to prepare reaches whoever takes it.
    NextEntry missing(_session, "/nonexistent.mkv", [&] {
        StreamRequest broken = second;
        broken.videoFile = "/nonexistent.mkv";
        return broken;
    });
    EXPECT_THROW(missing.take(), StreamSessionError);
}

}  // namespace
}  // namespace welmo
