/*
 * Works the device settings dialog through the window's own widgets, then checks both the saved
 * settings and the movie that a fake receiver is given. A search, or the name remembered from the
 * last run, puts the device into the window's list; the dialog saves its choice under that name;
 * the stream button then prepares the clip by it. The codec that ffprobe finds in the served movie
 * shows which profile was followed. The window is built on the services, so each test drops it
 * before it restarts them.
 */
#include "welmo/interface/qt5/viewModel/DeviceSettingsViewModel.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QtWidgets>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ReceiverWindowFixture.h"
#include "support/Files.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/qt/DialogDriver.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/settings/Settings.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;

// The text the device list must show, and the key under which the settings are saved.
const char* const DEVICE = "Fake TV";
// A model of the table that plays HEVC (row 4k-stick), and one the table does not know.
const char* const CAPABLE_MODEL = "Chromecast Ultra";
const char* const UNKNOWN_MODEL = "Living Room Box";

// What the user sets in the dialog.
struct Choice {
    // A default Choice, written {} in the cases, is the automatic profile with no ticks and the
    // menu's audio.
    const char* profile = DeviceSettings::AUTO;
    // Names as in RECEIVER_CAPABILITIES. A name that is not in there ticks no box and raises no
    // error.
    std::vector<std::string> plays;
    std::string receiverAudio;  // "" for the menu's
};

// The dialog as the user meets it: the window's device list filled by a search of the fake
// receiver, the button beside it.
class DeviceSettingsTest : public test::ReceiverWindowTest {
protected:
    // The base class comes first: the window's view model needs the services it sets up.
    void SetUp() override {
        test::ReceiverWindowTest::SetUp();
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    }

    // A receiver announcing `model`, answering the window's searches.
    void startReceiver(const std::string& model) {
        fakecast::FakeCastReceiver::Options options;
        options.modelName = model;
        announce(options);
    }
    // ... found by the window's search.
    void findReceiver(const std::string& model) {
        // Announced before the click, so that the search has something to find.
        startReceiver(model);
        child<QPushButton>("buttonDeviceRefresh")->click();
        // Idle again once the search is over and found this receiver: the window may still be Idle
        // from before the search, and the device still known from the case before.
        ASSERT_TRUE(test::processEventsUntil(
            [&] {
                const auto found = services().castController.foundDevice(DEVICE);
                return found && found->modelName == model && state() == UiState::Idle &&
                       child<QComboBox>("comboBoxDevice")->currentText() == DEVICE;
            },
            30s));
    }

    // The click has to return while the dialog is still visible, as the callers go on to read and
    // press its widgets. A dialog that blocked in its own event loop would hang the test here.
    QDialog* open() {
        auto* button = child<QPushButton>("buttonDeviceSettings");
        EXPECT_TRUE(button->isEnabled());
        button->click();
        auto* dialog = child<QDialog>("DeviceSettingsView");
        EXPECT_TRUE(dialog->isVisible());
        return dialog;
    }
    void press(QDialogButtonBox::StandardButton button) {
        test::child<QDialogButtonBox>(child<QDialog>("DeviceSettingsView"), "buttonBox")->button(button)->click();
    }
    // The order must be that of RECEIVER_CAPABILITIES, because the callers pair the two by index:
    // checkBox4k at index 3 stands for entry 3. A box moved here alone would tick the wrong
    // capability.
    std::vector<QCheckBox*> capabilityBoxes() {
        return {child<QCheckBox>("checkBoxHevc"), child<QCheckBox>("checkBoxVp9"), child<QCheckBox>("checkBoxAv1"),
                child<QCheckBox>("checkBox4k"), child<QCheckBox>("checkBoxHdr"), child<QCheckBox>("checkBoxAc3")};
    }
    // Sets the choice with the widgets of the open dialog and presses OK.
    void chooseInDialog(const Choice& choice) {
        // A std::string, so that the comparisons below are of the text and not of two pointers.
        const std::string profile = choice.profile;
        (profile == DeviceSettings::SAFE     ? child<QRadioButton>("radioSafe")
         : profile == DeviceSettings::CUSTOM ? child<QRadioButton>("radioCustom")
                                             : child<QRadioButton>("radioAutomatic"))
            ->click();
        // The radio button has to be clicked before the boxes: they are enabled for CUSTOM alone,
        // and click() does nothing on a disabled box.
        const auto boxes = capabilityBoxes();
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            // With plays {"hevc", "4k", "ac3"} this is true for the boxes 0, 3 and 5 and false for
            // the rest.
            const bool ticked = std::find(choice.plays.begin(), choice.plays.end(), RECEIVER_CAPABILITIES[i]) !=
                                choice.plays.end();
            // click() toggles, so a box that already has the wanted state, from settings saved
            // earlier, must be left alone.
            if (boxes[i]->isChecked() != ticked) boxes[i]->click();
        }
        auto* audio = child<QComboBox>("comboBoxReceiverAudio");
        // Looked up by the codec stored with the entry, not by its label; "" finds the menu's
        // entry. A codec that is not listed would give index -1 and clear the selection.
        audio->setCurrentIndex(audio->findData(QString::fromStdString(choice.receiverAudio)));
        press(QDialogButtonBox::Ok);
        EXPECT_FALSE(child<QDialog>("DeviceSettingsView")->isVisible());
    }
    void choose(const Choice& choice) {
        open();
        chooseInDialog(choice);
    }

    // Streams `clip` to the device from the window, answering the questions; the movie served.
    std::filesystem::path stream(const std::filesystem::path& clip) {
        // The file is opened in the background: only when the window is Idle again with this very
        // path may the stream button be pressed.
        mainWindow->videoSettingsViewModel().openVideoFile(QString::fromStdString(clip.string()));
        EXPECT_TRUE(test::processEventsUntil(
            [&] { return state() == UiState::Idle && uiServices().mediaControlService.videoFilePath() == clip; }, 30s));
        const auto ok = test::DialogResponse::button(QMessageBox::Ok);
        // The answers are set up before the click, since the questions appear while the events are
        // processed further down.
        auto processing = test::respondToDialog(ok, "Media Processing", 30s);
        auto streaming = test::respondToDialog(ok, "Streaming", 60s);
        auto error = test::respondToDialog(ok, "Error", 90s);
        // Earlier streams may have left LOAD messages at this receiver. With one already there,
        // the wait below needs a second, so an old one cannot pass for this stream.
        const std::size_t loads = receiver->received(cast::NS_MEDIA, "LOAD").size();
        child<QPushButton>("buttonStream")->click();
        EXPECT_TRUE(test::processEventsUntil(
            [&] {
                return state() == UiState::Streaming && receiver->received(cast::NS_MEDIA, "LOAD").size() > loads &&
                       uiServices().uiStateService.castState().mediaState.playerState == CastPlayerState::Playing;
            },
            60s))
            << uiStateName(state());
        // Read while the stream still runs, before disconnect() ends it.
        const auto movie = services().mediaServer.mediaContent().movieFile().value_or("");
        services().castController.disconnect();
        // Back to Idle before returning, so that the caller can change settings or stream again at
        // once.
        EXPECT_TRUE(test::processEventsUntil([&] { return state() == UiState::Idle; }, 30s));
        EXPECT_FALSE(error->shown) << error->text.toStdString();
        return movie;
    }
    static std::filesystem::path hevcClip() {
        // HEVC video on purpose: a served movie with hevc kept the video as it was, one with h264
        // had it converted.
        test::ClipSpec recipe = test::smallClip(test::codecClip("mkv", "libx265", "aac"));
        recipe.extraArgs = {"-x265-params", "log-level=error"};
        return test::makeClip(recipe);
    }
    static std::string codecOf(const std::filesystem::path& movie, const char* type) {
        // Needs exactly one stream of that type. None or several give "?", which fails the
        // caller's comparison with a readable value instead of an index out of range.
        const auto streams = test::streamsOfType(test::ffprobe(movie), type);
        return streams.size() == 1 ? streams[0]["codec_name"].get<std::string>() : "?";
    }
};

TEST_F(DeviceSettingsTest, TheChoicesAreSavedByNameAndShownAgainAfterARestart) {
    EXPECT_FALSE(child<QPushButton>("buttonDeviceSettings")->isEnabled()) << "no device chosen yet";
    // Stands in for a search. The window made in SetUp() does not matter here, as the loop builds
    // a new one after this line.
    services().settings.setLastDeviceName(DEVICE);  // offered by the list after a restart
    const struct {
        const char* name;
        Choice choice;
        const char* checked;
    } cases[] = {
        {"always convert, AAC", {DeviceSettings::SAFE, {}, "aac"}, "radioSafe"},
        {"ticked", {DeviceSettings::CUSTOM, {"hevc", "4k", "ac3"}, ""}, "radioCustom"},
        {"automatic, AC-3", {DeviceSettings::AUTO, {}, "ac3"}, "radioAutomatic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The window goes first, because restartServices() destroys the services it was built on.
        mainWindow.reset();
        restartServices();
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
        choose(c.choice);
        // The last member is the list of refused codecs: empty, as nothing was streamed here.
        const DeviceSettings expected{c.choice.profile, c.choice.plays, c.choice.receiverAudio, {}};
        EXPECT_EQ(services().settings.deviceSettings(DEVICE), expected);

        // The next run: a new Settings on the same file, a new window.
        mainWindow.reset();
        restartServices();
        // The home folder is the same after the restart, so this value comes from the file and not
        // from memory.
        EXPECT_EQ(services().settings.deviceSettings(DEVICE), expected);
        EXPECT_EQ(services().settings.deviceSettings("Other TV"), DeviceSettings{}) << "kept by name";
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
        QDialog* dialog = open();
        EXPECT_EQ(dialog->windowTitle(), "Device settings");
        EXPECT_EQ(child<QLabel>("labelDevice")->text(), DEVICE);
        EXPECT_TRUE(child<QRadioButton>(c.checked)->isChecked());
        const auto boxes = capabilityBoxes();
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const bool ticked = std::find(c.choice.plays.begin(), c.choice.plays.end(), RECEIVER_CAPABILITIES[i]) !=
                                c.choice.plays.end();
            EXPECT_EQ(boxes[i]->isChecked(), ticked) << RECEIVER_CAPABILITIES[i];
            // The ticks can be changed under CUSTOM alone; for the other two profiles the boxes
            // are shown disabled.
            EXPECT_EQ(boxes[i]->isEnabled(), std::string(c.choice.profile) == DeviceSettings::CUSTOM);
        }
        EXPECT_EQ(child<QComboBox>("comboBoxReceiverAudio")->currentData().toString().toStdString(),
                  c.choice.receiverAudio);
        press(QDialogButtonBox::Cancel);
        EXPECT_FALSE(dialog->isVisible());
    }
}

// The next stream to the device follows the dialog, through the profile the window chooses: the
// model's table row, "Always convert", the ticks, and refusals it learned until they are forgotten.
TEST_F(DeviceSettingsTest, TheNextStreamFollowsTheChoice) {
    const auto hevc = hevcClip();
    // The origin describes the automatic profile before the choice is made, the video what is
    // served after it. So "always convert" on the capable model still opens with "table row
    // 4k-stick" but ends in h264, while ticking hevc turns the unknown model's h264 into hevc.
    const struct {
        const char* name;
        const char* model;
        Choice choice;
        std::vector<std::string> learned;  // refused before, forgotten in the dialog
        const char* origin;                // the automatic profile's, as the dialog opens
        const char* video;
    } cases[] = {
        {"capable model", CAPABLE_MODEL, {}, {}, "Profile: table row 4k-stick", "hevc"},
        {"capable model, always convert", CAPABLE_MODEL, {DeviceSettings::SAFE}, {}, "Profile: table row 4k-stick",
         "h264"},
        {"unknown model", UNKNOWN_MODEL, {}, {}, "Profile: safe: unknown model 'Living Room Box'", "h264"},
        {"unknown model, HEVC ticked", UNKNOWN_MODEL, {DeviceSettings::CUSTOM, {"hevc"}}, {},
         "Profile: safe: unknown model 'Living Room Box'", "hevc"},
        {"capable model, refusal forgotten", CAPABLE_MODEL, {}, {"hevc"},
         "Profile: table row 4k-stick, learned: converts hevc", "hevc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the device back to automatic, so that the choice of the case before does not carry
        // over, and plants the refusals as if earlier streams had met them.
        services().settings.setDeviceSettings(DEVICE, DeviceSettings{DeviceSettings::AUTO, {}, "", c.learned});
        findReceiver(c.model);
        open();
        EXPECT_EQ(child<QLabel>("labelOrigin")->text().toStdString(), c.origin);
        auto* forget = child<QPushButton>("buttonForgetRefused");
        EXPECT_EQ(forget->isEnabled(), !c.learned.empty());
        if (!c.learned.empty()) {
            EXPECT_EQ(child<QLabel>("labelLearned")->text(), "Refused hevc sent as it is: converted for it.");
            // Forgetting is only an edit in the open dialog. Cancel must drop it, so the saved
            // list is compared before the dialog is opened and the button pressed a second time.
            forget->click();
            press(QDialogButtonBox::Cancel);
            EXPECT_EQ(services().settings.deviceSettings(DEVICE).refused, c.learned) << "Cancel keeps them";
            open();
            forget->click();
            // The labels follow the button at once, before OK: the part ", learned: converts hevc"
            // is gone.
            EXPECT_EQ(child<QLabel>("labelOrigin")->text(), "Profile: table row 4k-stick");
            EXPECT_EQ(child<QLabel>("labelLearned")->text(), "Refused nothing sent to it as it is.");
            EXPECT_FALSE(forget->isEnabled());
        }
        // Presses OK, which is what saves the emptied list checked in the next line.
        chooseInDialog(c.choice);
        EXPECT_TRUE(services().settings.deviceSettings(DEVICE).refused.empty());

        const auto movie = stream(hevc);
        // The container changes from mkv to mp4 in each case, even where the video inside stays
        // hevc.
        EXPECT_EQ(movie.extension(), ".mp4");
        EXPECT_EQ(codecOf(movie, "video"), c.video);
    }
}

// After a restart the window offers the last device without a search: the stream button finds it
// first, so a capable model is sent what it plays, the queue's next entry too, and the dialog says
// where its profile came from.
TEST_F(DeviceSettingsTest, TheLastDeviceAfterARestartGetsItsModelsProfile) {
    const auto clip = hevcClip();
    // The file names matter: "Episode 1.mkv" is expected to reach the receiver as the title
    // "Episode 1", by which the entries are told apart.
    const std::vector<std::filesystem::path> show = {root() / "Episode 1.mkv", root() / "Episode 2.mkv"};
    for (const auto& file : show) std::filesystem::copy_file(clip, file);
    services().settings.setLastDeviceName(DEVICE);
    mainWindow.reset();
    restartServices();
    // Announced but not searched for: the refresh button is never clicked in this test, so the
    // model is still unknown when the stream button is pressed.
    startReceiver(CAPABLE_MODEL);
    mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    ASSERT_EQ(child<QComboBox>("comboBoxDevice")->currentText(), DEVICE);
    mainWindow->videoSettingsViewModel().openVideoFiles(
        {QString::fromStdString(show[0].string()), QString::fromStdString(show[1].string())});
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return state() == UiState::Idle && uiServices().mediaControlService.videoFilePath() == show[0]; }, 30s));

    const auto ok = test::DialogResponse::button(QMessageBox::Ok);
    auto processing = test::respondToDialog(ok, "Media Processing", 30s);
    auto streaming = test::respondToDialog(ok, "Streaming", 60s);
    auto error = test::respondToDialog(ok, "Error", 90s);
    // The receiver plays the film of that title: what it was given.
    const auto played = [&](const std::string& title) {
        EXPECT_TRUE(test::processEventsUntil(
            [&] {
                // The last LOAD counts, checked for emptiness before back() is used. After "Next"
                // the first episode may still be playing, and only the title shows that the second
                // has taken over.
                const auto loads = receiver->received(cast::NS_MEDIA, "LOAD");
                return state() == UiState::Streaming && !loads.empty() &&
                       loads.back()["media"]["metadata"]["title"] == title &&
                       uiServices().uiStateService.castState().mediaState.playerState == CastPlayerState::Playing;
            },
            60s))
            << title << ": " << uiStateName(state()) << " " << error->text.toStdString();
        return services().mediaServer.mediaContent().movieFile().value_or("");
    };
    child<QPushButton>("buttonStream")->click();
    EXPECT_EQ(codecOf(played("Episode 1"), "video"), "hevc");
    // Pressed while the first episode streams, without a disconnect between the two.
    child<QPushButton>("buttonNext")->click();
    EXPECT_EQ(codecOf(played("Episode 2"), "video"), "hevc");
    services().castController.disconnect();
    EXPECT_TRUE(test::processEventsUntil([&] { return state() == UiState::Idle; }, 30s));
    EXPECT_FALSE(error->shown) << error->text.toStdString();
    open();
    EXPECT_EQ(child<QLabel>("labelOrigin")->text().toStdString(), "Profile: table row 4k-stick");
}

// An older settings file knows one receiver audio for all devices: it loads as it was and stays
// the default of each device, which the dialog can override for one device alone.
TEST_F(DeviceSettingsTest, TheReceiverAudioOfAnOlderFileIsEveryDevicesDefault) {
    mainWindow.reset();
    // A copy of the path, as the settings it comes from are destroyed by the restart below.
    const auto file = services().settings.settingsFilePath();
    test::writeFile(file, "{\n    \"receiverAudioCodec\": \"aac\"\n}\n");
    restartServices();
    mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    EXPECT_EQ(services().settings.receiverAudioCodec(), "aac");
    EXPECT_TRUE(child<QAction>("actionReceiverAudioAac")->isChecked());
    findReceiver(CAPABLE_MODEL);
    open();
    auto* audio = child<QComboBox>("comboBoxReceiverAudio");
    // Index 0 is the entry that leaves the codec to the menu, and its label names the menu's
    // present choice.
    EXPECT_EQ(audio->currentIndex(), 0);
    EXPECT_EQ(audio->currentText(), "As the Receiver audio menu: AAC (plays on every receiver)");
    // OK with nothing changed must not write an entry for the device; otherwise a later change in
    // the menu might no longer reach it.
    press(QDialogButtonBox::Ok);
    const auto saved = nlohmann::json::parse(test::readFile(file));
    EXPECT_EQ(saved.at("receiverAudioCodec"), "aac");
    EXPECT_FALSE(saved.contains("devices")) << "nothing chosen, nothing listed";

    // One clip is streamed twice with only the device's setting changed between, so the step from
    // aac to ac3 comes from that setting alone.
    const auto ac3 = test::makeClip(test::playableClip());
    EXPECT_EQ(codecOf(stream(ac3), "audio"), "aac");
    choose({DeviceSettings::AUTO, {}, "ac3"});
    EXPECT_EQ(codecOf(stream(ac3), "audio"), "ac3");
    EXPECT_EQ(services().settings.receiverAudioCodec(), "aac") << "the other devices' default";
}

}  // namespace
}  // namespace welmo
