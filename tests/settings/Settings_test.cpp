/*
 * Checks Settings against real files and environment variables: what it loads at start, what a
 * setter changes, announces and saves, and which run folders it makes and clears. A restart is
 * played by constructing another Settings under the same HOME, so it reads the settings.json that
 * an earlier instance or the test itself wrote. The setter tests follow one path: the value
 * changes in memory, the observer's listeners are called, then the file is replaced. The table
 * tests pair a file's content with the value expected from it, and several also cut the log at its
 * size before the start to see whether that start warned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Files.h"
#include "support/Process.h"
#include "welmo/settings/Settings.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;

using test::readFile;

// Makes the parent folders first, because several tests plant a settings file before any Settings
// has created the configuration folder. An existing file is replaced, which lets the table tests
// use the same path for row after row.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A scratch HOME and TMPDIR per test, and the log going to a file the test can read.
class SettingsTest : public ::testing::Test {
protected:
    // Runs before each test body, so a Settings constructed there already sees the scratch
    // folders. The old values are taken before the first setenv; the other way round, TearDown
    // would restore the scratch paths.
    void SetUp() override {
        for (const char* name : {"HOME", "TMPDIR"}) {
            const char* value = std::getenv(name);
            // The value is copied into a string because the pointer from getenv may not survive a
            // later setenv. An unset variable becomes nullopt, which keeps it apart from one that
            // is set but empty.
            _saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        logging::configure(logFile, false);
    }
    // The fixture's members are destroyed only after this returns, so the log is let go while its
    // folder is still there. A variable that was unset before the test is unset again rather than
    // left as an empty string.
    void TearDown() override {
        logging::reset();
        for (const auto& [name, value] : _saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    fs::path configDir() const { return home.path() / ".config/welmo"; }
    // Spelled out here rather than asked of Settings, so the tests also pin where under HOME the
    // file lives. A change of that place has to be made here too.
    fs::path settingsFile() const { return configDir() / "settings.json"; }
    // Reads the log afresh at each call and gives an empty string when the file does not exist, so
    // comparing with "" covers both no log and an empty one.
    std::string logText() const { return readFile(logFile); }

    test::ScratchDir home{"welmo-home-"};
    test::ScratchDir tmp{"welmo-tmproot-"};
    test::ScratchDir logs{"welmo-logs-"};
    // Initialised from logs, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    fs::path logFile = logs.path() / "test.log";
    // The third argument is a made-up program path from which the asset paths are expected to
    // follow: /opt/welmo/bin/welmo leads to /opt/welmo/share/welmo/assets/appicon.png in the first
    // test. Nothing needs to exist there.
    ResourceProvider resources{"welmo", "assets", "/opt/welmo/bin/welmo"};
    // Shared by every Settings a test constructs, and it outlives them as well as the locals of
    // the test body. A listener that refers to locals of an inner block therefore has to be
    // unregistered before that block ends.
    SettingsEventObserver observer;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

TEST_F(SettingsTest, FirstStartMakesTheFoldersAndWritesNothing) {
    // Declared outside the block so that the path can still be checked once both Settings are
    // destroyed.
    fs::path runFolder;
    {
        Settings settings(resources, observer);
        EXPECT_TRUE(fs::is_directory(configDir()));
        EXPECT_FALSE(fs::exists(settingsFile()));
        // Without a file the folder to browse is HOME itself; the later tests use the same value
        // to recognise that a file was not taken.
        EXPECT_EQ(settings.browseMediaDir(), home.path());
        EXPECT_EQ(settings.persistentStoragePath(), configDir());
        EXPECT_EQ(settings.logFilePath(), configDir() / "welmo.log");
        EXPECT_EQ(settings.appIconPath(), fs::path("/opt/welmo/share/welmo/assets/appicon.png"));
        EXPECT_EQ(settings.desktopFileName(), "welmo.desktop");
        EXPECT_EQ(settings.appName(), "Welmo");
        // The version is written out, so this expectation has to move along with the application's
        // version.
        EXPECT_EQ(settings.appVersion(), "1.1.1");
        EXPECT_FALSE(settings.author().empty());
        runFolder = settings.temporaryStoragePath();
        EXPECT_EQ(runFolder.parent_path(), tmp.path());
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test: the result is 0 for welmo-abc and npos for my-welmo-abc.
        EXPECT_EQ(runFolder.filename().string().rfind("welmo-", 0), 0u);
        EXPECT_TRUE(fs::is_directory(runFolder));
        // The state already names the folder of the current run. Once saved, that is the path the
        // next start reads as the earlier run's folder.
        EXPECT_EQ(settings.state().previousTemporaryPath, runFolder.string());
        // A file inside makes sure the destructor removes a folder that is not empty.
        writeFile(runFolder / "movie.mp4", "data");
        // A second instance alive at the same time must get its own folder, or the first to be
        // destroyed would delete the other's files.
        Settings second(resources, observer);
        EXPECT_NE(second.temporaryStoragePath(), runFolder);
    }
    EXPECT_FALSE(fs::exists(runFolder));  // removed with its contents
    // Destroying the instances saves nothing either: the file appears only after a setter has been
    // called.
    EXPECT_FALSE(fs::exists(settingsFile()));
    EXPECT_EQ(logText(), "");
}

TEST_F(SettingsTest, WritingTheFolderNotifiesThenSaves) {
    Settings settings(resources, observer);
    std::vector<std::string> seen;
    int listener = 0;
    observer.registerListener(&listener, [&](const SettingsState& state) {
        // Appending rather than assigning lets the test count the notifications as well as see
        // their values.
        seen.push_back(state.browseMediaPath);
        // Listeners see the new value before it is on disk, and may read the settings.
        EXPECT_FALSE(fs::exists(settingsFile()) && readFile(settingsFile()).find(state.browseMediaPath) != std::string::npos);
        // Reading the settings from inside the callback would hang if the setter held a
        // non-recursive lock while notifying, so this also fixes that listeners are called without
        // one.
        EXPECT_EQ(settings.browseMediaDir(), fs::path(state.browseMediaPath));
    });
    settings.setBrowseMediaDir("/data/films");
    EXPECT_EQ(seen, std::vector<std::string>{"/data/films"});
    const std::string text = readFile(settingsFile());
    // The order of the members is checked on the raw text because nlohmann::json sorts its keys
    // when parsing, which loses the order in the file.
    EXPECT_LT(text.find("\"previousTemporaryPath\""), text.find("\"browseMediaPath\""));
    const auto json = nlohmann::json::parse(text);
    // The whole object is compared, so this also fixes what is left out: members such as
    // lastDeviceName or devices must not appear while they are at their defaults, whereas
    // receiverAudioCodec is written even then.
    EXPECT_EQ(json, (nlohmann::json{{"previousTemporaryPath", settings.temporaryStoragePath().string()},
                                    {"browseMediaPath", "/data/films"},
                                    {"receiverAudioCodec", "ac3"}}));
    // Removing the file proves that the second call writes it again. It also keeps the listener's
    // check valid, since the old file would already contain /data/films when the listener runs.
    fs::remove(settingsFile());
    settings.setBrowseMediaDir("/data/films");  // the same value again still notifies and saves
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(fs::exists(settingsFile()));
    // The temporary file of a save must be gone once the save has succeeded.
    EXPECT_FALSE(fs::exists(settingsFile().string() + ".part"));
    // The next start reads it back.
    Settings next(resources, observer);
    EXPECT_EQ(next.browseMediaDir(), fs::path("/data/films"));
}

TEST_F(SettingsTest, LoadsWhatItCanAndFallsBackOnBadFiles) {
    struct Row {
        const char* name;
        std::string content;
        std::string expectedBrowse;  // empty: the default
        bool warns;
    };
    // An empty file counts as no settings and stays quiet, while text that does not parse, a wrong
    // type or a top level that is not an object warns. One wrong type gives up the whole file: a
    // bad previousTemporaryPath also costs the valid folder /media/w. The garbage row passes its
    // length of 4, as the zero byte would otherwise end the string after two bytes.
    const std::vector<Row> rows = {
        {"empty file", "", "", false},
        {"valid", R"({"previousTemporaryPath": "", "browseMediaPath": "/media/x"})", "/media/x", false},
        {"missing member", R"({"browseMediaPath": "/media/y"})", "/media/y", false},
        {"unknown member", R"({"browseMediaPath": "/media/z", "colour": 3})", "/media/z", false},
        {"other members only", R"({"colour": "blue"})", "", false},
        {"not JSON", "{\"browseMediaPath\": ", "", true},
        {"wrong type", R"({"previousTemporaryPath": "", "browseMediaPath": 42})", "", true},
        {"wrong type of the other", R"({"previousTemporaryPath": ["a"], "browseMediaPath": "/media/w"})", "", true},
        {"an array", R"(["/media/v"])", "", true},
        {"garbage bytes", std::string("\xff\xfe\x00\x01", 4), "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(settingsFile(), row.content);
        // The rows share one log that keeps growing, so the size before the start marks where this
        // row's messages begin.
        const std::size_t logBefore = logText().size();
        Settings settings(resources, observer);
        const fs::path expected = row.expectedBrowse.empty() ? home.path() : fs::path(row.expectedBrowse);
        EXPECT_EQ(settings.browseMediaDir(), expected);
        const std::string logged = logText().substr(logBefore);
        // Looking for the Settings prefix as well as the level keeps warnings from other sources
        // from counting. The two sides are compared as booleans, so an unexpected warning fails
        // just as a missing one does.
        EXPECT_EQ(logged.find("[WARNING ][Settings:(0x") != std::string::npos, row.warns) << logged;
        if (row.warns) {
            // The next save rewrites the bad file with a valid one.
            settings.setBrowseMediaDir("/after");
            EXPECT_EQ(nlohmann::json::parse(readFile(settingsFile()))["browseMediaPath"], "/after");
        }
    }
}

// The device of the last stream: absent from files of runs that never streamed (which load as
// before), kept beside the folder once known, and read back by the next start.
TEST_F(SettingsTest, TheLastDeviceIsKeptBesideTheFolder) {
    // An ordered_json is dumped in the order given here.
    const nlohmann::ordered_json older{{"previousTemporaryPath", ""}, {"browseMediaPath", "/media/x"}};
    writeFile(settingsFile(), older.dump());
    {
        Settings settings(resources, observer);
        EXPECT_EQ(settings.lastDeviceName(), "");
        EXPECT_EQ(settings.browseMediaDir(), fs::path("/media/x"));
        settings.setBrowseMediaDir("/media/y");
        // The save was for another member, and a device name that is still empty is left out of
        // the file rather than written as "".
        EXPECT_FALSE(nlohmann::json::parse(readFile(settingsFile())).contains("lastDeviceName"));

        std::vector<std::string> seen;
        int listener = 0;
        // Registered after the folder was changed, so the only notification it can record is the
        // one for the device.
        observer.registerListener(&listener, [&](const SettingsState& state) { seen.push_back(state.lastDeviceName); });
        settings.setLastDeviceName("Living Room TV");
        // Needed before the block ends: the observer lives on in the fixture, while the callback
        // holds a reference to seen. The address of the local int serves as the listener's
        // identity, so the same one must be passed to both calls.
        observer.unregisterListener(&listener);
        EXPECT_EQ(seen, std::vector<std::string>{"Living Room TV"});
        const std::string text = readFile(settingsFile());
        EXPECT_LT(text.find("\"browseMediaPath\""), text.find("\"lastDeviceName\""));
        const auto json = nlohmann::json::parse(text);
        EXPECT_EQ(json["lastDeviceName"], "Living Room TV");
        EXPECT_EQ(json["browseMediaPath"], "/media/y");
    }
    Settings next(resources, observer);
    EXPECT_EQ(next.lastDeviceName(), "Living Room TV");
    EXPECT_EQ(next.browseMediaDir(), fs::path("/media/y"));

    // A number where the name belongs makes the whole file count as damaged, so the folder falls
    // back to HOME although /m is valid.
    writeFile(settingsFile(), R"({"browseMediaPath": "/m", "lastDeviceName": 7})");
    Settings wrongType(resources, observer);
    EXPECT_EQ(wrongType.lastDeviceName(), "");
    EXPECT_EQ(wrongType.browseMediaDir(), home.path());
}

// Playing while converting: off by default and absent from the file until switched on, then read
// back by the next start; a value that is not a boolean is the default.
TEST_F(SettingsTest, PlayWhileConvertingIsRememberedOnceSwitchedOn) {
    {
        Settings settings(resources, observer);
        EXPECT_FALSE(settings.playWhileConverting());
        settings.setBrowseMediaDir("/media/y");
        EXPECT_FALSE(nlohmann::json::parse(readFile(settingsFile())).contains("playWhileConverting"));
        std::vector<bool> seen;
        int listener = 0;
        observer.registerListener(&listener, [&](const SettingsState& state) { seen.push_back(state.playWhileConverting); });
        settings.setPlayWhileConverting(true);
        observer.unregisterListener(&listener);
        EXPECT_EQ(seen, std::vector<bool>{true});
        EXPECT_EQ(nlohmann::json::parse(readFile(settingsFile()))["playWhileConverting"], true);
    }
    Settings restarted(resources, observer);
    EXPECT_TRUE(restarted.playWhileConverting());
    // Switching off must last as well. Only the value read by the next start is checked, not
    // whether the file then holds false or leaves the member out.
    restarted.setPlayWhileConverting(false);
    Settings off(resources, observer);
    EXPECT_FALSE(off.playWhileConverting());

    writeFile(settingsFile(), R"({"browseMediaPath": "/m", "playWhileConverting": "yes"})");
    Settings wrongType(resources, observer);
    EXPECT_FALSE(wrongType.playWhileConverting());
}

// The bound of a segmented stream's segments is set in the file alone: a whole number of MiB, 0
// or none for the default; another value leaves the file unread. A save keeps it.
TEST_F(SettingsTest, TheSegmentCacheBoundIsReadFromTheFileAndKept) {
    // A null browse stands for a file that is not taken, where the folder falls back to HOME. That
    // separates a 0, which loads and means no bound, from -1, 1.5 or "512", which also give no
    // bound but lose the folder too.
    const struct {
        const char* member;
        std::optional<std::uint64_t> bound;
        const char* browse;  // the folder read with it: another member shows whether the file was read
    } rows[] = {
        {"", std::nullopt, "/m"},
        {R"(, "segmentCacheMiB": 512)", 512, "/m"},
        {R"(, "segmentCacheMiB": 0)", std::nullopt, "/m"},
        {R"(, "segmentCacheMiB": -1)", std::nullopt, nullptr},
        {R"(, "segmentCacheMiB": 1.5)", std::nullopt, nullptr},
        {R"(, "segmentCacheMiB": "512")", std::nullopt, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.member);
        // The row's text is spliced in before the closing brace: the second row gives
        // {"browseMediaPath": "/m", "segmentCacheMiB": 512}, and the first, with nothing to add,
        // {"browseMediaPath": "/m"}.
        writeFile(settingsFile(), std::string(R"({"browseMediaPath": "/m")") + row.member + "}");
        Settings settings(resources, observer);
        EXPECT_EQ(settings.segmentCacheMiB(), row.bound);
        EXPECT_EQ(settings.browseMediaDir(), row.browse ? fs::path(row.browse) : home.path());
        settings.setBrowseMediaDir("/n");
        const auto json = nlohmann::json::parse(readFile(settingsFile()));
        // Changing the folder rewrites the file, so a bound set by hand has to be carried through
        // the state. Of these rows only 512 is written back; an explicit 0 disappears, as it means
        // the same as no member.
        EXPECT_EQ(json.contains("segmentCacheMiB"), row.bound.has_value());
        if (row.bound) {
            EXPECT_EQ(json["segmentCacheMiB"], *row.bound);
        }
    }
}

TEST_F(SettingsTest, TheReceiverAudioChoiceSurvivesARestart) {
    {
        Settings settings(resources, observer);
        EXPECT_EQ(settings.receiverAudioCodec(), "ac3");
        std::vector<std::string> seen;
        int listener = 0;
        observer.registerListener(&listener, [&](const SettingsState& state) { seen.push_back(state.receiverAudioCodec); });
        settings.setReceiverAudioCodec("aac");
        observer.unregisterListener(&listener);
        EXPECT_EQ(seen, std::vector<std::string>{"aac"});
        // An unknown codec is refused by the setter with an exception and the earlier choice
        // stays, whereas the same kind of value read from a file only warns and gives the default.
        EXPECT_THROW(settings.setReceiverAudioCodec("mp3"), std::invalid_argument);
        EXPECT_EQ(settings.receiverAudioCodec(), "aac");
    }
    Settings restarted(resources, observer);
    EXPECT_EQ(restarted.receiverAudioCodec(), "aac");
    EXPECT_EQ(nlohmann::json::parse(readFile(settingsFile()))["receiverAudioCodec"], "aac");
}

// Per device: the choice, the ticked capabilities, its own receiver audio and what it refused,
// kept across a restart and beside the window's, and written by the command line's file too.
TEST_F(SettingsTest, DeviceChoicesSurviveARestartAndOtherWriters) {
    // Left without refusals for now, because those are added through rememberRefused and not
    // through the settings the user chose.
    DeviceSettings tv;
    tv.profile = DeviceSettings::CUSTOM;
    tv.plays = {"hevc", "4k"};
    tv.receiverAudioCodec = "aac";
    {
        Settings settings(resources, observer);
        settings.setReceiverAudioCodec("ac3");
        settings.setDeviceSettings("Living Room", tv);
        settings.rememberRefused("Living Room", {"hevc"});
        // Remembering the same refusal twice must leave one entry, which the comparison after the
        // restart checks: tv.refused then holds a single hevc.
        settings.rememberRefused("Living Room", {"hevc"});
        // Asking for a device that was never stored gives default settings instead of an error.
        EXPECT_EQ(settings.deviceSettings("Nobody"), DeviceSettings{});
    }
    tv.refused = {"hevc"};
    {
        Settings restarted(resources, observer);
        EXPECT_EQ(restarted.deviceSettings("Living Room"), tv);
        EXPECT_EQ(restarted.receiverAudioCodec(), "ac3");
    }
    // The command line updates its device alone and leaves the rest of the file as it was.
    const auto before = nlohmann::json::parse(readFile(settingsFile()));
    // The change is made by a callback on the device's entry, so a writer without a Settings of
    // its own can update one device. Bedroom has no entry yet, and the update creates it.
    DeviceSettingsFile(settingsFile()).update("Bedroom", [](DeviceSettings& device) { addRefused(device, {"vp9"}); });
    auto after = nlohmann::json::parse(readFile(settingsFile()));
    EXPECT_EQ(after["devices"]["Bedroom"]["refused"], nlohmann::json::array({"vp9"}));
    // With the new device taken out, the rest must equal what was there before the update, so a
    // member lost or altered by this second writer would show up here.
    after["devices"].erase("Bedroom");
    EXPECT_EQ(after, before);
    const DeviceSettingsFile file(settingsFile());
    EXPECT_EQ(file.device("Living Room"), tv);
    EXPECT_EQ(file.receiverAudioCodec(), "ac3");
    Settings again(resources, observer);
    EXPECT_EQ(again.deviceSettings("Bedroom").refused, std::vector<std::string>{"vp9"});
}

TEST_F(SettingsTest, AFileWithoutDevicesLoadsAndSavesAsBefore) {
    const std::string older =
        R"({"previousTemporaryPath": "", "browseMediaPath": "/media/x", "receiverAudioCodec": "aac"})";
    writeFile(settingsFile(), older);
    Settings settings(resources, observer);
    // A file that knows no devices is not damaged: a lookup gives the defaults, and the save below
    // does not add an empty devices member.
    EXPECT_EQ(settings.deviceSettings("Living Room"), DeviceSettings{});
    settings.setBrowseMediaDir("/media/y");
    EXPECT_FALSE(nlohmann::json::parse(readFile(settingsFile())).contains("devices"));
    // An entry that is not an object gives that device its default settings, and the log names the
    // device so that a user can find the entry.
    writeFile(settingsFile(), R"({"browseMediaPath": "/media/x", "devices": {"TV": 3}})");
    const std::size_t logBefore = logText().size();
    Settings broken(resources, observer);
    EXPECT_EQ(broken.deviceSettings("TV"), DeviceSettings{});
    EXPECT_NE(logText().substr(logBefore).find("device 'TV' is not an object"), std::string::npos);
}

TEST_F(SettingsTest, AnOlderOrUnknownReceiverAudioChoiceMeansTheDefault) {
    struct Row {
        const char* name;
        std::string content;
        std::string expected;
        bool warns;
    };
    // Here one bad value costs only itself: dts or AAC falls back to ac3 with a warning while the
    // folder is still taken, unlike a member of the wrong type in the earlier table.
    const std::vector<Row> rows = {
        {"older file without the key", R"({"previousTemporaryPath": "", "browseMediaPath": "/media/x"})", "ac3", false},
        {"aac", R"({"browseMediaPath": "/media/x", "receiverAudioCodec": "aac"})", "aac", false},
        {"unknown value", R"({"browseMediaPath": "/media/x", "receiverAudioCodec": "dts"})", "ac3", true},
        {"letter case counts", R"({"browseMediaPath": "/media/x", "receiverAudioCodec": "AAC"})", "ac3", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(settingsFile(), row.content);
        const std::size_t logBefore = logText().size();
        Settings settings(resources, observer);
        EXPECT_EQ(settings.receiverAudioCodec(), row.expected);
        // The rest of the file is kept.
        EXPECT_EQ(settings.browseMediaDir(), fs::path("/media/x"));
        const std::string logged = logText().substr(logBefore);
        EXPECT_EQ(logged.find("[WARNING ][Settings:(0x") != std::string::npos, row.warns) << logged;
    }
}

// The subtitle style: absent from the file while it is the default, kept whole once changed and
// read back by the next start; a damaged style counts as a damaged file.
TEST_F(SettingsTest, TheSubtitleStyleSurvivesARestart) {
    SubtitleStyle chosen;
    chosen.sizePercent = 175;
    chosen.color = "#FFFF00";
    chosen.background = SubtitleStyle::Background::None;
    chosen.edge = SubtitleStyle::Edge::DropShadow;
    chosen.font = SubtitleStyle::Font::Monospace;
    {
        Settings settings(resources, observer);
        // Equality with a default-constructed style is how the tests recognise that no style was
        // set or taken.
        EXPECT_EQ(settings.subtitleStyle(), SubtitleStyle());
        settings.setBrowseMediaDir("/media/x");
        EXPECT_FALSE(nlohmann::json::parse(readFile(settingsFile())).contains("subtitleStyle"));
        std::vector<SubtitleStyle> seen;
        int listener = 0;
        observer.registerListener(&listener, [&](const SettingsState& state) { seen.push_back(state.subtitleStyle); });
        settings.setSubtitleStyle(chosen);
        observer.unregisterListener(&listener);
        EXPECT_EQ(seen, std::vector<SubtitleStyle>{chosen});
        // The sizes 49 and 201 lie outside the accepted range, whose lower end of 50 loads in the
        // table below, and #FF00 has four digits where the accepted colours have six. Each call
        // must throw and leave the chosen style as it was.
        for (auto bad : {SubtitleStyle{49}, SubtitleStyle{201}, SubtitleStyle{100, "yellow"}, SubtitleStyle{100, "#FF00"}}) {
            EXPECT_THROW(settings.setSubtitleStyle(bad), std::invalid_argument) << bad.sizePercent << " " << bad.color;
        }
        EXPECT_EQ(settings.subtitleStyle(), chosen);
    }
    // Compares the full member with the spelling used in the file, where sizePercent is stored as
    // size and the enumerators become lower-case names such as drop-shadow.
    EXPECT_EQ(nlohmann::json::parse(readFile(settingsFile()))["subtitleStyle"],
              nlohmann::json::parse(R"({"size": 175, "color": "#FFFF00", "background": "none", "edge": "drop-shadow",
                                        "font": "monospace"})"));
    Settings restarted(resources, observer);
    EXPECT_EQ(restarted.subtitleStyle(), chosen);
    EXPECT_EQ(restarted.browseMediaDir(), fs::path("/media/x"));

    struct Row {
        const char* name;
        std::string style;
        bool loads;
    };
    const std::vector<Row> rows = {
        {"some members", R"({"size": 50, "color": "#00ff00"})", true},
        {"size too large", R"({"size": 201})", false},
        {"size not whole", R"({"size": 120.5})", false},
        {"colour without a hash", R"({"color": "FFFFFF"})", false},
        {"colour by name", R"({"color": "yellow"})", true},
        {"unknown background", R"({"background": "glass"})", false},
        {"unknown edge", R"({"edge": "raised"})", false},
        {"unknown font", R"({"font": "cursive"})", false},
        {"not an object", R"("large")", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(settingsFile(), R"({"browseMediaPath": "/media/z", "subtitleStyle": )" + row.style + "}");
        Settings settings(resources, observer);
        EXPECT_EQ(settings.browseMediaDir(), row.loads ? fs::path("/media/z") : home.path());
        // A style that loads must differ from the default and one that fails must equal it, so a
        // row meant to load has to set at least one member to something other than its default.
        EXPECT_EQ(settings.subtitleStyle() == SubtitleStyle(), !row.loads);
    }
}

// The path in the file may be stale or edited, and start-up deletes what it names, so the rows fix
// when that may happen: a real folder, directly inside TMPDIR, whose name starts with welmo-.
// Everything else that exists stays and brings a warning.
TEST_F(SettingsTest, RemovesOnlyItsOwnEarlierRunFolder) {
    const fs::path inTmp = tmp.path();
    fs::create_directories(inTmp / "welmo-old/sub");
    writeFile(inTmp / "welmo-old/sub/movie.mp4", "x");
    fs::create_directories(inTmp / "target-of-link");
    writeFile(inTmp / "target-of-link/keep", "x");
    // The link has a fitting name and place, but following it would delete a folder that is not a
    // run folder. The file keep inside the target shows at the end that this did not happen.
    fs::create_directory_symlink(inTmp / "target-of-link", inTmp / "welmo-link");
    fs::create_directories(home.path() / "welmo-outside");
    fs::create_directories(inTmp / "other-name");
    writeFile(inTmp / "welmo-file", "x");
    fs::create_directories(inTmp / "nested/welmo-deep");
    fs::create_directories(inTmp / "welmo-dots");

    struct Row {
        std::string previous;
        bool removed;  // the entry is gone afterwards
        bool warns;
    };
    // The row with nested/.. is removed because it leads to an entry directly inside TMPDIR once
    // the dots are resolved, while nested/welmo-deep lies one level too deep. The relative path
    // names nothing that exists, so it is passed over as quietly as the missing folder.
    const std::vector<Row> rows = {
        {(inTmp / "welmo-old").string(), true, false},
        {(inTmp / "welmo-gone").string(), false, false},  // no longer there: ignored quietly
        {(inTmp / "welmo-link").string(), false, true},
        {(home.path() / "welmo-outside").string(), false, true},
        {(inTmp / "other-name").string(), false, true},
        {(inTmp / "welmo-file").string(), false, true},
        {(inTmp / "nested/welmo-deep").string(), false, true},
        {(inTmp / "nested/../welmo-dots").string(), true, false},
        {"welmo-relative", false, false},
        {"/", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.previous);
        nlohmann::ordered_json json{{"previousTemporaryPath", row.previous}, {"browseMediaPath", "/m"}};
        writeFile(settingsFile(), json.dump());
        // symlink_status looks at the link itself, so the link counts as an entry of its own
        // whatever its target is.
        const bool existed = fs::exists(fs::symlink_status(row.previous));
        const std::size_t logBefore = logText().size();
        Settings settings(resources, observer);
        // An entry must be gone if it was to be removed or was never there. For welmo-old that is
        // true, for welmo-gone true since it did not exist, and for welmo-link false, so the link
        // must still be present.
        EXPECT_EQ(!fs::exists(fs::symlink_status(row.previous)), row.removed || !existed);
        const std::string logged = logText().substr(logBefore);
        EXPECT_EQ(logged.find("[WARNING ]") != std::string::npos, row.warns) << logged;
        // Whatever became of the old path, the state now names the folder of this run, and a
        // refused path does not cost the other members of the file.
        EXPECT_EQ(settings.state().previousTemporaryPath, settings.temporaryStoragePath().string());
        EXPECT_EQ(settings.browseMediaDir(), fs::path("/m"));
    }
    EXPECT_TRUE(fs::exists(inTmp / "target-of-link/keep"));
}

TEST_F(SettingsTest, ReadersOnOtherThreadsSeeWholeValues) {
    Settings settings(resources, observer);
    // The two values differ in length and in most characters, so a read that mixed them would
    // match none of the three allowed strings.
    const std::vector<std::string> values = {"/a/first/folder", "/b/second/much/longer/folder/name"};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // The limit ends the reader even if the writer is slow, and done ends it early once the
        // writes are over. The expectations cover the folder being changed as well as the run
        // folder, which must stay the same throughout.
        for (int i = 0; i < 2000 && !done; ++i) {
            const std::string seen = settings.browseMediaDir().string();
            EXPECT_TRUE(seen == home.path().string() || seen == values[0] || seen == values[1]) << seen;
            EXPECT_EQ(settings.state().previousTemporaryPath, settings.temporaryStoragePath().string());
        }
    });
    // The values alternate, and the last round, with i at 49, writes values[1], which is what the
    // file must hold at the end.
    for (int i = 0; i < 50; ++i) {
        settings.setBrowseMediaDir(values[i % 2]);
    }
    done = true;
    reader.join();
    EXPECT_EQ(nlohmann::json::parse(readFile(settingsFile()))["browseMediaPath"], values[1]);
}

TEST_F(SettingsTest, AFailedSaveLeavesTheOldFileWhole) {
    Settings settings(resources, observer);
    settings.setBrowseMediaDir("/first");
    const std::string before = readFile(settingsFile());
    // Something in the way of the temporary file: the save fails, the old file stays as it was.
    fs::create_directories(settingsFile().string() + ".part/blocker");
    // With a folder of that name in place, the temporary file cannot be opened for writing. The
    // setter must not throw: it logs an error and keeps the new value in memory, so for now the
    // running program and the file differ.
    settings.setBrowseMediaDir("/second");
    EXPECT_EQ(readFile(settingsFile()), before);
    EXPECT_NE(logText().find("[ERROR   ][Settings:(0x"), std::string::npos) << logText();
    EXPECT_EQ(settings.browseMediaDir(), fs::path("/second"));
}

}  // namespace
}  // namespace welmo
