/*
 * Opens the subtitle style dialog from the main window's menu and follows a change to each place
 * it has to reach: the drawn sample, the settings file, the cast controller and a playing
 * receiver. The first test also restarts the services to see that the style is read back. The
 * second plays a stream on a fake receiver over loopback and counts the updates that arrive.
 * Widgets are looked up by name in the current window, so pointers to them must not be kept across
 * a restart.
 */
#include "welmo/interface/qt5/viewModel/SubtitleStyleViewModel.h"

#include <chrono>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QTest>
#include <QtWidgets>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InterfaceFixture.h"
#include "support/Files.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/settings/Settings.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The dialog as the viewer meets it: opened from the window's menu.
class SubtitleStyleTest : public test::InterfaceTest {
protected:
    void SetUp() override {
        test::InterfaceTest::SetUp();
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    }
    // The window was built on the UI services, so it goes before the base class takes those down.
    void TearDown() override {
        mainWindow.reset();
        test::InterfaceTest::TearDown();
    }
    // Triggering the action returns with the dialog on screen, so it does not block and a test can
    // work its widgets directly. The dialog is found as a child of the window, which also owns it.
    QDialog* open() {
        test::child<QAction>(mainWindow->view(), "actionSubtitleStyle")->trigger();
        auto* dialog = test::child<QDialog>(mainWindow->view(), "SubtitleStyleView");
        EXPECT_TRUE(dialog->isVisible());
        return dialog;
    }
    template <typename T>
    T* child(const char* name) { return test::child<T>(mainWindow->view(), name); }

    // The sample's colour at its top left corner, over the scene behind it.
    QColor cornerOfSample() {
        auto* sample = child<QLabel>("labelSample");
        // One pixel in from the corner lies within the sample's box but clear of the letters, so
        // it shows the background blended with the scene. The sample's geometry is used as a
        // position within the grabbed frame.
        return child<QFrame>("frameScene")->grab().toImage().pixelColor(sample->geometry().topLeft() + QPoint(1, 1));
    }
    // The sample shows a pixel of this colour somewhere.
    bool sampleShows(const QColor& color) {
        // Looks for an exact match, which the inside of a letter gives; the smoothed edges are
        // blends and do not count.
        const QImage image = child<QFrame>("frameScene")->grab().toImage();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) == color) return true;
            }
        }
        return false;
    }

    std::unique_ptr<MainWindowViewModel> mainWindow;
};

TEST_F(SubtitleStyleTest, TheDialogShowsTheStyleKeepsEachChangeAndDrawsTheSample) {
    QDialog* dialog = open();
    EXPECT_EQ(dialog->windowTitle(), "Subtitle style");
    auto* size = child<QSpinBox>("spinBoxSize");
    auto* color = child<QComboBox>("comboBoxColor");
    auto* background = child<QComboBox>("comboBoxBackground");
    auto* edge = child<QComboBox>("comboBoxEdge");
    auto* font = child<QComboBox>("comboBoxFont");
    auto* sample = child<QLabel>("labelSample");
    EXPECT_EQ(size->minimum(), 50);
    EXPECT_EQ(size->maximum(), 200);
    EXPECT_EQ(size->value(), 100);
    EXPECT_EQ(color->currentText(), "White");
    EXPECT_EQ(background->currentText(), "Half-transparent box");
    EXPECT_EQ(edge->currentText(), "None");
    EXPECT_EQ(font->currentText(), "Sans-serif");
    // Opening the dialog writes nothing: the values above are the defaults, and the file appears
    // with the first change.
    EXPECT_FALSE(std::filesystem::exists(services().settings.settingsFilePath()));
    // The scene is 0x50, or 80, so half-transparent black over it gives about 40. The tolerance of
    // 2 leaves room for rounding in the blend.
    const QColor scene = cornerOfSample();
    // Half-transparent black over the grey scene.
    EXPECT_NEAR(scene.red(), 0x50 / 2, 2);

    const int normal = sample->sizeHint().height();
    size->setValue(200);
    // Twice the size does not mean exactly twice the height, because margins need not grow with
    // the font; more than one and a half times is enough to show that the size was applied.
    EXPECT_GT(sample->sizeHint().height(), normal * 3 / 2);
    color->setCurrentText("Yellow");
    EXPECT_TRUE(sampleShows(QColor(0xFF, 0xFF, 0x00)));
    background->setCurrentText("Box");
    // An opaque box hides the scene, so the colour is exactly black, and without a box the scene's
    // own grey must come through unchanged.
    EXPECT_EQ(cornerOfSample(), QColor(0, 0, 0));
    background->setCurrentText("None");
    EXPECT_EQ(cornerOfSample(), QColor(0x50, 0x50, 0x50));
    edge->setCurrentText("Drop shadow");
    font->setCurrentText("Monospace");
    EXPECT_EQ(sample->font().styleHint(), QFont::Monospace);

    // Each change is saved as it is made, before the dialog is closed. The file holds the last
    // choice of each kind, so the background is "none" and not the "box" tried before it.
    const auto saved = json::parse(test::readFile(services().settings.settingsFilePath())).at("subtitleStyle");
    EXPECT_EQ(saved, json::parse(R"({"size": 200, "color": "#FFFF00", "background": "none", "edge": "drop-shadow",
                                     "font": "monospace"})"));
    EXPECT_EQ(services().castController.subtitleStyle(), services().settings.subtitleStyle());
    child<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Close)->click();
    EXPECT_FALSE(dialog->isVisible());

    // The next run shows what was kept, a colour given by its number included.
    SubtitleStyle numbered = services().settings.subtitleStyle();
    // Not one of the named colours, so the combo box has to show the number itself. It is stored
    // through the settings, past the dialog.
    numbered.color = "#12AB34";
    services().settings.setSubtitleStyle(numbered);
    // The window goes before the services it uses are replaced. The widget pointers taken above
    // are dead from here on, so the checks below look each widget up again.
    mainWindow.reset();
    restartServices();
    mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    open();
    EXPECT_EQ(child<QSpinBox>("spinBoxSize")->value(), 200);
    EXPECT_EQ(child<QComboBox>("comboBoxColor")->currentText(), "#12AB34");
    EXPECT_EQ(child<QComboBox>("comboBoxEdge")->currentText(), "Drop shadow");
    EXPECT_EQ(child<QComboBox>("comboBoxFont")->currentText(), "Monospace");
    // The restart hands the stored style to the controller as well, without a change in the
    // dialog.
    EXPECT_EQ(services().castController.subtitleStyle(), numbered);
    EXPECT_TRUE(sampleShows(QColor(0x12, 0xAB, 0x34)));
}

// While a stream with subtitles plays, each change in the dialog restyles them on the receiver.
TEST_F(SubtitleStyleTest, ChangesWhilePlayingReachTheReceiverAsTracksUpdates) {
    fakecast::FakeCastReceiver::Options options;
    // The receiver does not fetch the media, so the addresses in the load request need no server
    // behind them.
    options.fetchMedia = false;
    fakecast::FakeCastReceiver receiver(options);
    fakecast::FakeMdnsResponder responder{fakecast::FakeMdnsResponder::Options{}};
    responder.addDevice(fakecast::announcementOf(receiver));
    // Has to come before connect(), which finds the receiver by its name through this search.
    services().castController.setDiscoveryOptions(responder.discoveryOptions(1500ms));
    services().castController.connect(receiver.options().friendlyName);
    services().castController.stream(StreamLoadRequest{"http://127.0.0.1:1/media/movie/movie.mp4", "video/mp4",
                                                       "http://127.0.0.1:1/media/subtitles/subtitles.vtt"});
    ASSERT_TRUE(test::processEventsUntil([&] { return uiServices().uiStateService.uiEvent().state == UiState::Streaming; }, 30s));
    // Size 100 is sent as a scale of 1.0, and 150 below as 1.5.
    EXPECT_EQ(receiver.player().textTrackStyle.at("fontScale"), 1.0);

    open();
    child<QSpinBox>("spinBoxSize")->setValue(150);
    // The update crosses a connection, so its arrival is waited for. Waiting after each change
    // also keeps the two updates apart for the count below.
    ASSERT_TRUE(fakecast::FakeCastReceiver::waitFor([&] { return receiver.player().textTrackStyle.at("fontScale") == 1.5; }));
    child<QComboBox>("comboBoxBackground")->setCurrentText("Box");
    ASSERT_TRUE(fakecast::FakeCastReceiver::waitFor(
        [&] { return receiver.player().textTrackStyle.at("backgroundColor") == "#000000FF"; }));
    // Two changes make two updates; opening the dialog sends none.
    EXPECT_EQ(receiver.received(cast::NS_MEDIA, "EDIT_TRACKS_INFO").size(), 2u);
    // Restyling must neither switch the subtitles off nor interrupt the playback.
    EXPECT_EQ(receiver.player().activeTrackIds, json::array({cast::SUBTITLES_TRACK_ID}));
    EXPECT_EQ(receiver.player().playerState, "PLAYING");
    // Disconnects while the receiver and the responder, both locals of this test, still exist.
    services().castController.disconnect();
}

}  // namespace
}  // namespace welmo
