/*
 * Checks what a receiver profile promises and what the transcoder makes of it. The first two tests
 * compare profiles, codec names, containers and transcoding parameters as plain values. The last
 * test makes real clips, turns a profile into parameters and then into a conversion plan, and runs
 * the plan where the audio has to change. The resulting file is probed for codec, channels, sample
 * rate and bit rate, so the plan and the written output are both held to the profile.
 */
#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/media/processing/Transcoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;

TEST(ReceiverProfileTest, DeclaresWhatTheReceiverPlays) {
    const ReceiverProfile profile;
    EXPECT_EQ(profile.movieMime, "video/mp4");
    EXPECT_EQ(profile.subtitlesMime, "text/vtt");
    EXPECT_EQ(profile.preferredContainer(), "mp4");
    EXPECT_EQ(profile.codecs(), (Codecs{"h264", "ac3"}));
    EXPECT_EQ(profile.maxResolution, FULL_HD);
    EXPECT_EQ(profile.maxAudioChannels, 6);
    EXPECT_EQ(profile.audio(), ReceiverAudio::Ac3);
    // A default-made profile and the one built for AC-3 must stay equal, since other code may
    // start from either.
    EXPECT_EQ(ReceiverProfile::forAudio(ReceiverAudio::Ac3), profile);

    const ReceiverProfile aac = ReceiverProfile::forAudio(ReceiverAudio::Aac);
    EXPECT_EQ(aac.codecs(), (Codecs{"h264", "aac"}));
    EXPECT_EQ(aac.audio(), ReceiverAudio::Aac);
    // Only the audio differs.
    ReceiverProfile same = aac;
    // Putting the AC-3 name back into the AAC profile must give the default one. A second field
    // that differed between the two would make this comparison fail.
    same.audioCodec = "ac3";
    EXPECT_EQ(same, profile);
}

TEST(ReceiverProfileTest, AudioNamesAndContainers) {
    // Turning a value into its name and back must give the same value, or a stored name could not
    // be read again.
    for (ReceiverAudio audio : {ReceiverAudio::Ac3, ReceiverAudio::Aac}) {
        EXPECT_EQ(receiverAudioFromName(receiverAudioName(audio)), audio);
    }
    EXPECT_EQ(receiverAudioName(ReceiverAudio::Aac), "aac");
    // Names are matched exactly: the empty string, another letter case and a hyphen give no value
    // instead of a default.
    for (const char* unknown : {"", "AAC", "mp3", "ac-3"}) {
        EXPECT_FALSE(receiverAudioFromName(unknown)) << unknown;
    }

    const ReceiverProfile profile;
    EXPECT_EQ(profile.outputContainer("/v/a.mp4"), "mp4");
    EXPECT_EQ(profile.outputContainer("/v/a.mkv"), "mp4");
    EXPECT_EQ(profile.outputContainer("/v/a.MP4"), "mp4");  // its own spelling is not taken as it is
    // A path without an extension still gets a container, so an output name can be built for it.
    EXPECT_EQ(profile.outputContainer("/v/noextension"), "mp4");

    // The file and the stream pair pass through unchanged, while the codecs, resolution and
    // channel limit come from the profile.
    const TranscodeParams params = ReceiverProfile::forAudio(ReceiverAudio::Aac).transcodeParams("/v/a.mkv", {0, 2});
    EXPECT_EQ(params, TranscodeParams("/v/a.mkv", {0, 2}, {"h264", "aac"}, FULL_HD, 6, 41));
}

// What the transcoder decides and writes for the audio of a clip, for each receiver audio.
TEST(ReceiverProfileTest, AudioDecisionForBothProfiles) {
    // A row states whether the audio is converted. Its last two fields describe the converted
    // audio, so they stay empty and 0 where nothing is converted.
    struct Case {
        const char* name;
        std::string container;
        std::string acodec;
        std::string layout;
        ReceiverAudio target;
        bool convert;
        // What the copy holds when the audio is converted.
        std::string codec;
        int channels;
    };
    const std::vector<Case> cases = {
        {"ac3 5.1 to AC-3", "mp4", "ac3", "5.1", ReceiverAudio::Ac3, false, "", 0},
        {"aac stereo to AC-3", "mp4", "aac", "stereo", ReceiverAudio::Ac3, true, "ac3", 2},
        {"aac stereo to AAC", "mp4", "aac", "stereo", ReceiverAudio::Aac, false, "", 0},
        {"aac mono to AAC", "mp4", "aac", "mono", ReceiverAudio::Aac, false, "", 0},
        {"aac 5.1 to AAC", "mkv", "aac", "5.1", ReceiverAudio::Aac, false, "", 0},
        {"aac 7.1 to AAC is down-mixed", "mkv", "aac", "7.1", ReceiverAudio::Aac, true, "aac", 6},
        {"ac3 5.1 to AAC", "mp4", "ac3", "5.1", ReceiverAudio::Aac, true, "aac", 6},
        {"mp3 mono to AAC becomes stereo", "mkv", "libmp3lame", "mono", ReceiverAudio::Aac, true, "aac", 2},
        {"flac 7.1 to AAC", "mkv", "flac", "7.1", ReceiverAudio::Aac, true, "aac", 6},
        {"flac 7.1 to AC-3", "mkv", "flac", "7.1", ReceiverAudio::Ac3, true, "ac3", 6},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ClipSpec recipe;
        recipe.container = c.container;
        recipe.acodec = c.acodec;
        recipe.channelLayout = c.layout;
        // Every clip has 44100 Hz audio. The rows that copy show that this rate alone does not
        // force a conversion, and the rows that convert must come out at 48000 Hz.
        recipe.sampleRate = 44100;
        const fs::path input = test::makeClip(recipe);
        // Stops the test if no clip could be made, since the checks that follow would say nothing
        // about the profile.
        ASSERT_FALSE(input.empty());
        const ReceiverProfile profile = ReceiverProfile::forAudio(c.target);
        const fs::path output = dir / ("movie." + profile.outputContainer(input));
        // The plan is fixed when the transcoder is built, so its decisions can be read below
        // before run writes anything.
        Transcoder transcoder(planConversion(profile.transcodeParams(input, {0, 0}), profile.outputContainer(input)),
                              output);
        EXPECT_EQ(transcoder.plan().transcodeAudio(), c.convert);
        // The video is copied in every row, so a difference between rows comes from the audio
        // alone.
        EXPECT_FALSE(transcoder.plan().transcodeVideo());
        // Rows that keep their audio end here without a run, because only the decision matters for
        // them.
        if (!c.convert) {
            continue;
        }
        ASSERT_TRUE(transcoder.run());
        const auto audios = test::streamsOfType(test::ffprobe(output), "audio");
        ASSERT_EQ(audios.size(), 1u);
        EXPECT_EQ(audios[0]["codec_name"], c.codec);
        EXPECT_EQ(audios[0]["channels"], c.channels);
        EXPECT_EQ(audios[0]["sample_rate"], "48000");
        if (c.codec == "aac") {
            EXPECT_EQ(audios[0]["profile"], "LC");
            // The rate of the layout: 192 kb/s for stereo, 384 kb/s for 5.1, give or take the
            // encoder's own rate control on a short clip.
            const double rate = std::stod(audios[0]["bit_rate"].get<std::string>());
            // The limits below are wide: 76800 to 288000 b/s for stereo, and 153600 to 576000 b/s
            // for six channels.
            const double wanted = c.channels == 2 ? 192000.0 : 384000.0;
            EXPECT_GT(rate, wanted * 0.4) << rate;
            EXPECT_LT(rate, wanted * 1.5) << rate;
        }
        // Decoding the whole output catches a file that has the right stream data but damaged
        // packets.
        EXPECT_EQ(test::decodeErrors(output), "");
    }
}

}  // namespace
}  // namespace welmo
