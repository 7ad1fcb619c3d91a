/*
 * Checks how a receiver's model name is turned into the profile used for it. The helpers load the
 * installed table once, find a row by its id and call chooseProfile with AC-3 as the audio to fall
 * back on. The tests then compare the chosen profile and its origin text, which names the source
 * of the choice: a table row, device information, a user setting or the safe profile. The last
 * test feeds damaged tables to the loader and checks that the error can be understood.
 */
#include "welmo/media/session/ReceiverTable.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "welmo/media/session/DeviceProfile.h"

namespace welmo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The table installed with the program (the build tree's copy).
const ReceiverTable& installed() {
    // A function-local static is loaded on first use and kept until the program ends, so the row
    // references handed out below stay valid throughout.
    static const ReceiverTable table =
        ReceiverTable::load(std::filesystem::path(WELMO_BINARY_DIR) / "assets" / ReceiverTable::FILE_NAME);
    return table;
}

// Returns a reference into the static table. An unknown id throws, which fails the calling test
// with the id in its message instead of passing on an empty row.
const ReceiverModel& row(const std::string& id) {
    for (const ReceiverModel& model : installed().rows()) {
        if (model.id == id) {
            return model;
        }
    }
    throw std::runtime_error("no row " + id);
}

// The audio fallback is fixed to AC-3, so a test sees AAC in the result only when the settings ask
// for it.
ChosenProfile chosenFor(const DeviceDescription& device, const DeviceSettings& settings = {}) {
    return chooseProfile(installed(), device, settings, ReceiverAudio::Ac3);
}

TEST(ReceiverTableTest, EveryRowIsDocumentedAndPlaysWhatItsProfileAsks) {
    ASSERT_GE(installed().rows().size(), 5u);
    for (const ReceiverModel& model : installed().rows()) {
        SCOPED_TRACE(model.id);
        EXPECT_THAT(model.source, StartsWith("https://"));
        ASSERT_FALSE(model.models.empty());
        ASSERT_FALSE(model.video.empty());
        EXPECT_EQ(model.video.front().codec, "h264") << "every receiver plays the converted copy";
        // Building the profile with AAC shows that the audio codec comes from the argument, while
        // the video and HDR abilities come from the row.
        const ReceiverProfile profile = model.profile(ReceiverAudio::Aac);
        EXPECT_EQ(profile.playsVideo, model.video);
        EXPECT_EQ(profile.showsHdr, model.showsHdr);
        EXPECT_EQ(profile.audioCodec, "aac");
        // The profile may ask for less than the row's h264 limit or exactly that, but not more.
        EXPECT_FALSE(profile.maxResolution > model.video.front().maxResolution);
    }
}

// Each model name a device may announce: one row alone gets that row, a name several rows share
// gets the safe profile, and so does a name the table does not know.
TEST(ReceiverTableTest, AModelNameMatchesItsOnlyRowElseTheSafeProfile) {
    // Turns the table round, from rows with names to names with row ids. The ids keep table order,
    // so the front one below is the first row that lists the name.
    std::map<std::string, std::vector<std::string>> rowsByName;
    for (const ReceiverModel& model : installed().rows()) {
        for (const std::string& name : model.models) {
            rowsByName[name].push_back(model.id);
        }
    }
    bool sawShared = false;
    for (const auto& [name, ids] : rowsByName) {
        SCOPED_TRACE(name);
        const ChosenProfile chosen = chosenFor({"TV", name});
        if (ids.size() == 1) {
            EXPECT_EQ(chosen.origin, "table row " + ids.front());
            EXPECT_EQ(chosen.profile, row(ids.front()).profile(ReceiverAudio::Ac3));
        } else {
            sawShared = true;
            // The text names the sharing rows from the first one on. Only the start is compared,
            // so the check does not depend on how the others are listed.
            EXPECT_THAT(chosen.origin, StartsWith("safe: model '" + name + "' is shared by " + ids.front()));
            EXPECT_TRUE(chosen.profile.isSafe());
        }
    }
    // Without a shared name in the table the else branch would never run and the loop would pass
    // without testing it.
    EXPECT_TRUE(sawShared) << "the table lists a name several models share";
    const ChosenProfile unknown = chosenFor({"TV", "Some Television 3000"});
    EXPECT_EQ(unknown.origin, "safe: unknown model 'Some Television 3000'");
    EXPECT_EQ(unknown.profile, ReceiverProfile::forAudio(ReceiverAudio::Ac3));
    EXPECT_EQ(chosenFor({"TV", ""}).origin, "safe: no model name");
    // The trailing space makes this an unknown model: names are compared as they are, without
    // trimming, and the message repeats the space.
    EXPECT_EQ(chosenFor({"TV", row("4k-stick").models.front() + " "}).origin,
              "safe: unknown model '" + row("4k-stick").models.front() + " '");
}

TEST(ReceiverTableTest, DeviceInformationNamesTheModelWhereTheRecordDoesNot) {
    const std::string shared = row("stick-1").models.front();
    const std::string unique = row("4k-stick").models.front();
    // The announced name is ambiguous, but the device information carries a name with one row,
    // which settles the choice. The origin then names both the information and the row.
    const ChosenProfile informed = chosenFor({"TV", shared, cast::DeviceInformation{"TV", unique, "Maker"}});
    EXPECT_EQ(informed.origin, "device information (table row 4k-stick)");
    EXPECT_EQ(informed.profile, row("4k-stick").profile(ReceiverAudio::Ac3));
    // Information that names the shared model again, or nothing, changes nothing.
    EXPECT_TRUE(chosenFor({"TV", shared, cast::DeviceInformation{"TV", shared, ""}}).profile.isSafe());
    EXPECT_TRUE(chosenFor({"TV", shared, cast::DeviceInformation{}}).profile.isSafe());
}

TEST(ReceiverTableTest, TheUsersChoiceAndWhatTheDeviceRefusedComeFirst) {
    const DeviceDescription capable{"TV", row("4k-stick").models.front()};
    // The device has a row of its own, yet the setting wins, and AAC from the settings replaces
    // the AC-3 fallback passed by chosenFor.
    DeviceSettings safe;
    safe.profile = DeviceSettings::SAFE;
    safe.receiverAudioCodec = "aac";
    EXPECT_EQ(chosenFor(capable, safe).origin, "setting (always convert)");
    EXPECT_EQ(chosenFor(capable, safe).profile, ReceiverProfile::forAudio(ReceiverAudio::Aac));

    DeviceSettings custom;
    custom.profile = DeviceSettings::CUSTOM;
    // Ticking hevc adds a second video entry, 4k raises its limit to 3840x2160, and ac3 brings
    // eac3 and aac with it.
    custom.plays = {"hevc", "4k", "ac3"};
    // The model is unknown to the table, so these abilities can come from the setting alone.
    const ChosenProfile ticked = chosenFor({"TV", "Some Television 3000"}, custom);
    EXPECT_EQ(ticked.origin, "setting (plays hevc,4k,ac3)");
    EXPECT_EQ(ticked.profile, ReceiverProfile::forCapabilities(custom.plays, ReceiverAudio::Ac3));
    ASSERT_EQ(ticked.profile.playsVideo.size(), 2u);
    EXPECT_EQ(ticked.profile.playsVideo[1].codec, "hevc");
    EXPECT_EQ(ticked.profile.playsVideo[1].maxResolution, Resolution(3840, 2160));
    EXPECT_EQ(ticked.profile.playsAudio, (std::vector<CodecName>{"ac3", "eac3", "aac"}));

    DeviceSettings learned;
    // A refused codec is taken out of the row's profile instead of replacing the profile with the
    // safe one.
    learned.refused = {"hevc"};
    const ChosenProfile afterRefusal = chosenFor(capable, learned);
    EXPECT_EQ(afterRefusal.origin, "table row 4k-stick, learned: converts hevc");
    for (const VideoCapability& capability : afterRefusal.profile.playsVideo) {
        EXPECT_NE(capability.codec, "hevc");
    }
    // Exactly one entry is gone, so the other abilities of the row survive the refusal.
    EXPECT_EQ(afterRefusal.profile.playsVideo.size(), row("4k-stick").video.size() - 1);
}

TEST(ReceiverTableTest, ABrokenTableIsAnErrorNamingTheFile) {
    test::TempDir dir;
    // The rows cover a missing field, a value in the wrong form and text that is not complete
    // JSON. Each reason is a part of the expected message, not the whole of it.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"{\"receivers\": [{\"id\": \"a\"}]}", "models"},
        {"{\"receivers\": [{\"id\": \"a\", \"models\": [\"A\"], \"source\": \"s\", \"video\": [{\"codec\": \"h264\", "
         "\"maxResolution\": \"big\"}]}]}",
         "'big' is not WIDTHxHEIGHT"},
        {"[1, 2", "parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::writeFile(dir / "receivers.json", c.text);
        try {
            ReceiverTable::load(dir / "receivers.json");
            // Reached only when load did not throw. The failure is recorded without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr((dir / "receivers.json").string()));
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
    }
    EXPECT_THROW(ReceiverTable::load(dir / "missing.json"), std::runtime_error);
}

}  // namespace
}  // namespace welmo
