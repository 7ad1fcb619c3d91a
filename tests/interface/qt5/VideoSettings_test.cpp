/*
 * Drives the video settings panel through its own buttons, lists and dialogs, and checks what it
 * shows, which UI events follow and which stream ids reach the media control service. A dialog
 * blocks the click that opens it, so the answer has to be armed before the click. UI events
 * collect in one vector of the fixture; Idle is the state both before and after a job, so a wait
 * also needs a cleared vector, an event count or a dialog seen. Videos are generated clips,
 * devices come from a responder on loopback, and stream attempts end by cancelling the processing
 * dialog.
 */
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"

#include <chrono>
#include <memory>
#include <vector>

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

#include "InterfaceFixture.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/qt/DialogDriver.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/media/casting/CastController.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;

// Arms a bounded poll that answers the next file dialog: picks `file`, or cancels when `file` is
// empty, retrying until that dialog has closed. Returns the dialog's caption once seen. A dialog
// still open when the poll gives up is cancelled, so that the test goes on.
std::shared_ptr<QString> answerFileDialog(const std::filesystem::path& file) {
    // The function returns before any dialog exists, and the timer goes on working inside the
    // event loop of the dialog. What the lambda shares between ticks, and with the caller,
    // therefore lives on the heap and is held by the lambda's copies.
    auto caption = std::make_shared<QString>();
    auto target = std::make_shared<QPointer<QFileDialog>>();
    auto ticks = std::make_shared<int>(0);
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, ticks, caption, target, file] {
        // Ticks come 10 ms apart, so the poll gives up at tick 501, after about five seconds.
        const bool givingUp = ++*ticks > 500;
        // An empty caption stands for "no dialog seen yet". Once it is filled the search stops, so
        // this poll keeps to its one dialog and leaves a later one to the answer armed for that.
        if (caption->isEmpty()) {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog != nullptr && dialog->isVisible()) {
                    *target = dialog;
                    *caption = dialog->windowTitle();
                }
            }
        }
        // The QPointer reads null once the dialog has been destroyed, so a dialog that lives on
        // the stack of the click handler can go away between two ticks.
        QFileDialog* dialog = *target;
        // This is the normal end: a dialog was seen and is now gone or hidden. The timer is
        // deleted later rather than at once because this code runs inside its own timeout signal.
        if (!caption->isEmpty() && (dialog == nullptr || !dialog->isVisible())) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        // No dialog has turned up so far. The poll stays armed until it gives up, and then cleans
        // up after itself with the caption still empty.
        if (dialog == nullptr) {
            if (givingUp) {
                timer->stop();
                timer->deleteLater();
            }
            return;
        }
        // When giving up, the dialog is only rejected here; the timer is released on a later tick,
        // when the dialog is seen to be closed.
        if (file.empty() || givingUp) {
            dialog->reject();
        } else if (*ticks % 5 == 0) {
            // Typed into the name field, as a user would (selectFile leaves a focused field alone).
            if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) {
                name->setText(QString::fromStdString(file.string()));
            }
            // accept is a protected slot of QFileDialog, so it is reached by name through the
            // meta-object. Trying on every fifth tick, which is every 50 ms, repeats the attempt
            // if the dialog stayed open, and leaves it time to react in between.
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
    // The timer has no parent; the lambda itself deletes it on each path that ends the poll.
    timer->start(10);
    return caption;
}

// Holds one panel under a parent widget that is not shown, next to a recorder of the UI events.
// The listener and the panel both live inside the set-up and tear-down of the base fixture, whose
// services they use.
class VideoSettingsTest : public test::InterfaceTest {
protected:
    void SetUp() override {
        test::InterfaceTest::SetUp();
        // The widget-based dialog, which the test can see and answer.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        parent = std::make_unique<QWidget>();
        panel = std::make_unique<VideoSettingsViewModel>(parent.get(), uiServices());
        // Registered after the panel is built, so events sent during construction are not recorded
        // and a test starts with an empty vector.
        uiServices().uiEventObserver.registerListener(this, [this](const UiEvent& e) { events.push_back(e); });
    }
    void TearDown() override {
        // The listener captures this fixture, so it goes first. The panel is then destroyed before
        // the parent widget it was given, and the services are torn down last.
        uiServices().uiEventObserver.unregisterListener(this);
        panel.reset();
        parent.reset();
        responder.reset();
        test::InterfaceTest::TearDown();
    }

    QWidget& view() { return *panel->view(); }
    UiState state() { return uiServices().uiStateService.uiEvent().state; }
    QStringList items(QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }

    // Device search answered by a responder on loopback that announces `names`.
    void aimDiscovery(const std::vector<std::string>& names) {
        responder = std::make_unique<fakecast::FakeMdnsResponder>(fakecast::FakeMdnsResponder::Options{});
        int n = 0;
        for (const auto& name : names) {
            fakecast::AnnouncedDevice device;
            device.friendlyName = name;
            // Numbered ids ("uuid-0", "uuid-1") keep the devices distinct whatever names a test
            // picks.
            device.uuid = "uuid-" + std::to_string(n++);
            device.address = "127.0.0.1";
            responder->addDevice(device);
        }
        // The responder is a member because it has to go on answering after this returns, until
        // the search that a later click starts is over. One second is the length given to that
        // search.
        services().castController.setDiscoveryOptions(responder->discoveryOptions(1000ms));
    }

    // Opens a file through the dialog and waits for the probe to end. The events are cleared
    // first, so that an Idle from an earlier action is not taken for the end of this one. A failed
    // ASSERT leaves only this helper, so a caller that must stop as well wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    void openVideo(const std::filesystem::path& file) {
        events.clear();
        answerFileDialog(file);
        test::child<QPushButton>(panel->view(), "buttonVideoOpen")->click();
        ASSERT_TRUE(test::processEventsUntil([&] { return !events.empty() && events.back().state == UiState::Idle; }, 30s));
    }

    // Needs no wait after the click: the callers read the list straight away, so the entry has to
    // be there by the time the click returns.
    void addSubtitles(const std::filesystem::path& file) {
        answerFileDialog(file);
        test::child<QPushButton>(panel->view(), "buttonSubtitlesAdd")->click();
    }

    std::unique_ptr<QWidget> parent;
    std::unique_ptr<VideoSettingsViewModel> panel;
    std::unique_ptr<fakecast::FakeMdnsResponder> responder;
    std::vector<UiEvent> events;
};

TEST_F(VideoSettingsTest, StartsEmptyVisibleAndEnabled) {
    EXPECT_EQ(test::child<QComboBox>(panel->view(), "comboBoxDevice")->count(), 0);
    EXPECT_EQ(test::child<QComboBox>(panel->view(), "comboBoxAudio")->count(), 0);
    EXPECT_EQ(items(test::child<QComboBox>(panel->view(), "comboBoxSubtitles")), QStringList{"No Subtitles"});
    EXPECT_FALSE(view().isHidden());
    EXPECT_TRUE(view().isEnabled());
    EXPECT_EQ(test::child<QPushButton>(panel->view(), "buttonStream")->text(), "<< Stream >>");
    // These three buttons show an icon and no text, so both halves are checked: an icon that fails
    // to load would leave a blank button.
    for (QPushButton* button : {test::child<QPushButton>(panel->view(), "buttonDeviceRefresh"), test::child<QPushButton>(panel->view(), "buttonVideoOpen"), test::child<QPushButton>(panel->view(), "buttonSubtitlesAdd")}) {
        EXPECT_TRUE(button->text().isEmpty());
        EXPECT_FALSE(button->icon().isNull());
    }
    EXPECT_TRUE(test::child<QLineEdit>(panel->view(), "lineEditVideo")->isReadOnly());
}

TEST_F(VideoSettingsTest, UsableOnlyWhenIdleAndHiddenWhileStreaming) {
    // Idle comes last on purpose: it shows that the panel becomes usable again after the states
    // that disabled it, and not just that it starts out usable.
    for (UiState s : {UiState::DeviceSearch, UiState::VideoProbe, UiState::Preprocessing, UiState::AvProcessing,
                      UiState::Connecting, UiState::Streaming, UiState::Closing, UiState::Idle}) {
        SCOPED_TRACE(std::string(uiStateName(s)));
        if (s == UiState::Closing) {
            uiServices().uiEventObserver.notify(UiEvent{s, Progress{false, {}, {}}});
        } else {
            uiServices().uiStateService.dispatch(UiEvent{s, {}}, true);
        }
        EXPECT_EQ(view().isEnabled(), s == UiState::Idle);
        // isHidden is asked rather than isVisible, because the parent is not shown in these tests
        // and a child of an unshown parent is not visible in any state.
        EXPECT_EQ(view().isHidden(), s == UiState::Streaming);
    }
}

TEST_F(VideoSettingsTest, StreamingWithoutDeviceOrVideoListsTheFailedPreconditions) {
    struct Case {
        bool device;
        bool video;
        const char* text;
    };
    // The three combinations with something missing. With both present no precondition would fail,
    // so that case does not belong here. When both are missing, the device is named before the
    // video.
    const std::vector<Case> cases = {
        {false, false,
         "Could not start streaming! Preconditions that failed:\n - No cast device has been selected!\n"
         " - No video file has been selected!"},
        {true, false, "Could not start streaming! Preconditions that failed:\n - No video file has been selected!"},
        {false, true, "Could not start streaming! Preconditions that failed:\n - No cast device has been selected!"},
    };
    for (const auto& c : cases) {
        // Removes the entry of the previous case. An item added to an empty combo box becomes the
        // current one, so the addItem below also selects the device.
        test::child<QComboBox>(panel->view(), "comboBoxDevice")->clear();
        if (c.device) test::child<QComboBox>(panel->view(), "comboBoxDevice")->addItem("Fake TV");
        // Text in the field is enough to meet the video precondition; the check does not look for
        // the file, so a path that leads nowhere will do.
        test::child<QLineEdit>(panel->view(), "lineEditVideo")->setText(c.video ? "/nowhere/video.mkv" : "");
        events.clear();
        auto box = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Warning");
        test::child<QPushButton>(panel->view(), "buttonStream")->click();
        ASSERT_TRUE(box->shown);
        EXPECT_EQ(box->text.toStdString(), c.text);
        EXPECT_EQ(box->icon, QMessageBox::Warning);
        // Waits on a condition that cannot hold, which lets the event loop run for the full 50 ms.
        // An event queued by the click would arrive in that time and fail the check below.
        test::processEventsUntil([] { return false; }, 50ms);
        EXPECT_TRUE(events.empty());
    }
}

TEST_F(VideoSettingsTest, DeviceSearchFillsTheListInOrder) {
    aimDiscovery({"Kitchen", "Living Room"});
    test::child<QPushButton>(panel->view(), "buttonDeviceRefresh")->click();
    EXPECT_TRUE(test::processEventsUntil([&] { return !events.empty(); }));
    // The search has to announce itself before anything else, so the first event is compared
    // whole, progress included.
    EXPECT_EQ(events.front(), (UiEvent{UiState::DeviceSearch, Progress{false, {}, {}}}));
    ASSERT_TRUE(test::processEventsUntil([&] { return events.back().state == UiState::Idle; }, 15s));
    EXPECT_EQ(items(test::child<QComboBox>(panel->view(), "comboBoxDevice")), (QStringList{"Kitchen", "Living Room"}));
    EXPECT_EQ(test::child<QComboBox>(panel->view(), "comboBoxDevice")->currentText(), "Kitchen");
}

TEST_F(VideoSettingsTest, DeviceSearchWithoutDevicesWarnsThenReturnsToIdle) {
    // A stale entry, put there to show that a search empties the list even when it finds nothing
    // to replace it with.
    test::child<QComboBox>(panel->view(), "comboBoxDevice")->addItem("Gone");
    aimDiscovery({});
    auto box = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Warning", 15s);
    test::child<QPushButton>(panel->view(), "buttonDeviceRefresh")->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return box->shown; }, 15s));
    EXPECT_EQ(box->text, "No devices could be found!");
    // The state is Idle before the search too, so Idle alone proves nothing; two events mean that
    // the search was announced and then left again.
    ASSERT_TRUE(test::processEventsUntil([&] { return state() == UiState::Idle && events.size() >= 2; }));
    EXPECT_EQ(test::child<QComboBox>(panel->view(), "comboBoxDevice")->count(), 0);
}

// Follows the subtitle list through adding files, opening a video and adding again, then checks
// how a chosen entry turns into the id given to the stream.
TEST_F(VideoSettingsTest, SubtitleListLayoutAndTheIdsPassedToTheStream) {
    test::ClipSpec recipe = test::matroskaClip("aac", 2);
    recipe.audioLangs = {"eng", "fre"};
    recipe.subtitleStreams = 2;
    const auto clip = test::makeClip(recipe);
    const auto subtitleFile = root() / "extra.srt";
    test::writeFile(subtitleFile, "1\n00:00:00,000 --> 00:00:01,000\nHello\n");

    // Files added before a video leave the list when it is opened.
    addSubtitles(subtitleFile);
    // The same file twice on purpose: the list keeps duplicates, and each addition selects the
    // entry it made, here index 2.
    addSubtitles(subtitleFile);
    EXPECT_EQ(items(test::child<QComboBox>(panel->view(), "comboBoxSubtitles")), (QStringList{"No Subtitles", "extra.srt", "extra.srt"}));
    EXPECT_EQ(test::child<QComboBox>(panel->view(), "comboBoxSubtitles")->currentIndex(), 2);

    // Done by hand instead of through openVideo because the caption is checked as well. The wait
    // is for the two audio entries, which appear once the video has been probed.
    const auto caption = answerFileDialog(clip);
    test::child<QPushButton>(panel->view(), "buttonVideoOpen")->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return test::child<QComboBox>(panel->view(), "comboBoxAudio")->count() == 2; }, 30s));
    EXPECT_EQ(*caption, "Open Video");
    EXPECT_EQ(test::child<QLineEdit>(panel->view(), "lineEditVideo")->text().toStdString(), clip.string());
    EXPECT_EQ(items(test::child<QComboBox>(panel->view(), "comboBoxAudio")), (QStringList{"eng", "fre"}));
    EXPECT_EQ(items(test::child<QComboBox>(panel->view(), "comboBoxSubtitles")), (QStringList{"No Subtitles", "Subtitles 0", "Subtitles 1"}));
    // Opening a video drops the earlier choice too: the selection returns to "No Subtitles"
    // instead of staying at index 2.
    EXPECT_EQ(test::child<QComboBox>(panel->view(), "comboBoxSubtitles")->currentIndex(), 0);

    addSubtitles(subtitleFile);
    EXPECT_EQ(items(test::child<QComboBox>(panel->view(), "comboBoxSubtitles")).last(), "extra.srt");
    // An added file goes after the streams of the video: "No Subtitles" is 0, the two streams are
    // 1 and 2, the file is 3.
    EXPECT_EQ(test::child<QComboBox>(panel->view(), "comboBoxSubtitles")->currentIndex(), 3);

    test::child<QComboBox>(panel->view(), "comboBoxDevice")->addItem("Fake TV");
    test::child<QComboBox>(panel->view(), "comboBoxAudio")->setCurrentIndex(1);
    struct Case {
        int entry;
        std::optional<int> subtitlesId;
    };
    // The id is the entry's index less one, and entry 0 means no subtitles. Streams and added
    // files share this numbering: entry 1 gives id 0, the first stream, and entry 3 gives id 2,
    // the added file.
    for (const auto& c : {Case{0, std::nullopt}, Case{1, 0}, Case{3, 2}}) {
        test::child<QComboBox>(panel->view(), "comboBoxSubtitles")->setCurrentIndex(c.entry);
        // The mkv needs processing; refusing it ends the attempt right after the ids were taken.
        auto box = test::respondToDialog(test::DialogResponse::button(QMessageBox::Cancel), "Media Processing", 30s);
        events.clear();
        test::child<QPushButton>(panel->view(), "buttonStream")->click();
        // The state is still Idle right after the click may have started its work, so the wait
        // also asks that the dialog was shown.
        ASSERT_TRUE(test::processEventsUntil([&] { return box->shown && state() == UiState::Idle; }, 30s));
        const auto& params = uiServices().mediaControlService.lastStreamParams();
        ASSERT_TRUE(params.has_value());
        EXPECT_EQ(params->deviceName, "Fake TV");
        EXPECT_EQ(params->audioStreamId, 1);
        EXPECT_EQ(params->subtitlesId, c.subtitlesId) << "entry " << c.entry;
    }
}

TEST_F(VideoSettingsTest, VideoWithoutAudioPassesMinusOne) {
    test::ClipSpec recipe = test::matroskaClip();
    // An empty audio codec makes a clip without an audio stream, so the audio list stays empty and
    // has no current index, which Qt reports as -1.
    recipe.acodec.clear();
    openVideo(test::makeClip(recipe));
    EXPECT_EQ(test::child<QComboBox>(panel->view(), "comboBoxAudio")->count(), 0);
    test::child<QComboBox>(panel->view(), "comboBoxDevice")->addItem("Fake TV");
    auto box = test::respondToDialog(test::DialogResponse::button(QMessageBox::Cancel), "Media Processing", 30s);
    test::child<QPushButton>(panel->view(), "buttonStream")->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return box->shown && state() == UiState::Idle; }, 30s));
    EXPECT_EQ(uiServices().mediaControlService.lastStreamParams()->audioStreamId, -1);
}

// A file that is not a video is reported; the panel and the stream stay on the video that opened
// last (or on none), its field, audio and subtitle lists agreeing.
TEST_F(VideoSettingsTest, AFileThatFailsToOpenLeavesTheLastVideoInPlace) {
    const auto notAVideo = root() / "broken.mkv";
    test::writeFile(notAVideo, "not a video");
    test::ClipSpec recipe = test::matroskaClip("aac", 2);
    recipe.audioLangs = {"eng", "fre"};
    recipe.subtitleStreams = 1;
    const auto clip = test::makeClip(recipe);
    auto* field = test::child<QLineEdit>(panel->view(), "lineEditVideo");
    auto* audio = test::child<QComboBox>(panel->view(), "comboBoxAudio");
    auto* subtitles = test::child<QComboBox>(panel->view(), "comboBoxSubtitles");
    // The error box is armed before openVideo, since it may come up while openVideo is still
    // waiting for Idle. Only the file name is looked for in its text, which leaves the rest of the
    // wording free.
    const auto failToOpen = [&] {
        auto box = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Error", 30s);
        openVideo(notAVideo);
        ASSERT_TRUE(test::processEventsUntil([&] { return box->shown; }, 10s));
        EXPECT_NE(box->text.toStdString().find("broken.mkv"), std::string::npos) << box->text.toStdString();
    };

    // Before any video: still none.
    ASSERT_NO_FATAL_FAILURE(failToOpen());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(uiServices().mediaControlService.videoFilePath().empty());

    ASSERT_NO_FATAL_FAILURE(openVideo(clip));
    ASSERT_NO_FATAL_FAILURE(failToOpen());
    EXPECT_EQ(field->text().toStdString(), clip.string());
    EXPECT_EQ(items(audio), (QStringList{"eng", "fre"}));
    EXPECT_EQ(items(subtitles), (QStringList{"No Subtitles", "Subtitles 0"}));
    EXPECT_EQ(uiServices().mediaControlService.videoFilePath(), clip);
    // One source, the stream inside the clip: the failed file neither added a source nor removed
    // this one.
    EXPECT_EQ(uiServices().mediaControlService.subtitlesSourceList().size(), 1u);

    // The stream is the last video's: its processing is proposed.
    test::child<QComboBox>(panel->view(), "comboBoxDevice")->addItem("Fake TV");
    auto box = test::respondToDialog(test::DialogResponse::button(QMessageBox::Cancel), "Media Processing", 30s);
    events.clear();
    test::child<QPushButton>(panel->view(), "buttonStream")->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return box->shown && state() == UiState::Idle; }, 30s));
    EXPECT_NE(box->text.toStdString().find("- mkv -> mp4"), std::string::npos) << box->text.toStdString();
}

TEST_F(VideoSettingsTest, CancelledFileDialogsChangeNothing) {
    // An empty path makes the poll cancel the dialog. The click returns only after that, so the
    // second answer is armed when the first dialog is already closed and the two polls do not
    // compete.
    answerFileDialog({});
    test::child<QPushButton>(panel->view(), "buttonVideoOpen")->click();
    answerFileDialog({});
    test::child<QPushButton>(panel->view(), "buttonSubtitlesAdd")->click();
    test::processEventsUntil([] { return false; }, 50ms);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(test::child<QLineEdit>(panel->view(), "lineEditVideo")->text().isEmpty());
    EXPECT_EQ(items(test::child<QComboBox>(panel->view(), "comboBoxSubtitles")), QStringList{"No Subtitles"});
    EXPECT_TRUE(uiServices().mediaControlService.subtitlesSourceList().size() == 0);
}

}  // namespace
}  // namespace welmo
