#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QMenu>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InterfaceFixture.h"
#include "support/Files.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/qt/DialogDriver.h"
#include "support/qt/StallMeter.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/processing/segments/SegmentConverter.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/media/streaming/SegmentRoutes.h"
#include "welmo/settings/Settings.h"
#include "welmo/interface/qt5/viewModel/AboutViewModel.h"
#include "welmo/interface/qt5/viewModel/MediaControlViewModel.h"
#include "welmo/interface/qt5/viewModel/StatusBarViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoPreviewViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using cast::NS_MEDIA;
using cast::NS_RECEIVER;

QUrl fileUrl(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

// What the window answered to a drag of `urls` over it and the drop that ends it, sent as a file
// manager's drag sends them. The drop is sent even when the drag was refused.
struct DropAnswer {
    // True when both the enter and the move event came back accepted, so a window that takes the
    // enter but refuses the move counts as refusing.
    bool dragAccepted;
    bool dropAccepted;
};

// Sends enter, move and drop with sendEvent, which delivers synchronously, so the accepted flags
// can be read from the local events afterwards. An empty URL list stands for a drag of plain text.
// Work set off by the drop, such as probing a video, may still be running on return, and callers
// have to wait for it.
DropAnswer dragAndDrop(QWidget& window, const QList<QUrl>& urls) {
    // The three events keep a pointer to this object, so it has to outlive them.
    QMimeData mimeData;
    if (!urls.isEmpty()) {
        mimeData.setUrls(urls);
    } else {
        mimeData.setText(QStringLiteral("some text"));
    }
    const QPoint at = window.rect().center();
    // Copy, move and link are offered together, so the window can pick whichever action it
    // supports.
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    // The enter has to come first, because Qt settles from it which widget gets the move and the
    // drop.
    QDragEnterEvent enter(at, actions, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    QDragMoveEvent move(at, actions, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &move);
    QDropEvent drop(at, actions, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    return {enter.isAccepted() && move.isAccepted(), drop.isAccepted()};
}

// Returns the texts in row order, so comparing the whole list catches a missing, an extra or a
// reordered entry.
QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
    return out;
}

class MainWindowTest : public test::InterfaceTest {
protected:
    void SetUp() override {
        // The base fixture comes first, since the window is built on the services it provides.
        test::InterfaceTest::SetUp();
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    }
    void TearDown() override {
        // Destroys the window while the services it was built on still exist.
        mainWindow.reset();
        test::InterfaceTest::TearDown();
    }
    // The cast result is dereferenced unchecked, so this needs a living mainWindow whose view is a
    // QMainWindow.
    QMainWindow& window() { return *qobject_cast<QMainWindow*>(mainWindow->view()); }
    // Finds the object by its Qt object name under the window's view, so the names used in the
    // tests are tied to those set in the interface.
    template <typename T>
    T* child(const char* name) { return test::child<T>(mainWindow->view(), name); }
    UiState state() { return uiServices().uiStateService.uiEvent().state; }
    // Puts the interface into a state directly, with default progress, so a test can stand in
    // Streaming or AvProcessing without a real cast or conversion.
    void dispatch(UiState state) { uiServices().uiStateService.dispatch(UiEvent{state, {}}, true); }

    std::unique_ptr<MainWindowViewModel> mainWindow;
};

TEST_F(MainWindowTest, StartsAt800By600NamedAfterTheApplication) {
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().size(), QSize(800, 600));
    EXPECT_EQ(window().minimumSize(), QSize(800, 600));
    EXPECT_EQ(window().windowTitle(), "Welmo");
    // 640x480 lies below the minimum size in both directions, so Qt holds the window at 800x600.
    window().resize(640, 480);
    EXPECT_EQ(window().size(), QSize(800, 600));
}

TEST_F(MainWindowTest, MenuHoldsReceiverAudioSubtitleStyleAboutExitThenThePlaybackKeys) {
    EXPECT_EQ(test::child<QMenu>(mainWindow->view(), "menuApplication")->title(), "&Application");
    const auto actions = test::child<QMenu>(mainWindow->view(), "menuApplication")->actions();
    ASSERT_GE(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Receiver audio");
    EXPECT_EQ(actions[0]->menu(), test::child<QMenu>(mainWindow->view(), "menuReceiverAudio"));
    EXPECT_EQ(actions[1], test::child<QAction>(mainWindow->view(), "actionSubtitleStyle"));
    EXPECT_EQ(actions[1]->text(), "Subtitle style...");
    EXPECT_EQ(actions[2]->text(), "&About");
    EXPECT_EQ(actions[3]->text(), "E&xit");
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(actions[i]->shortcut().isEmpty());
    }

    // The keys of the media control panel, each entry showing its key.
    int section = -1;
    for (int i = 0; i < actions.size(); ++i) {
        if (actions[i]->isSeparator() && actions[i]->text() == "Playback") section = i;
    }
    ASSERT_GE(section, 4);
    const std::vector<std::pair<QString, QString>> keys = {
        {"Play/Pause", "Space"},      {"Seek back", "Left"},           {"Seek front", "Right"},
        {"Remote volume up", "Up"},   {"Remote volume down", "Down"},  {"Remote mute", "M"},
        {"Stop", "S"},
    };
    ASSERT_GE(actions.size(), section + 1 + static_cast<int>(keys.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const QAction* action = actions[section + 1 + static_cast<int>(i)];
        EXPECT_EQ(action->text(), keys[i].first);
        EXPECT_EQ(action->shortcut().toString(), keys[i].second);
    }
}

// The choice is one of two, starts at AC-3, goes into the settings and is shown by the next window.
TEST_F(MainWindowTest, ReceiverAudioIsChosenInTheMenuAndKept) {
    const auto choices = test::child<QMenu>(mainWindow->view(), "menuReceiverAudio")->actions();
    ASSERT_EQ(choices.size(), 2);
    EXPECT_EQ(choices[0]->text(), "AC-3 (surround, needs a TV or AV receiver that decodes it)");
    EXPECT_EQ(choices[1]->text(), "AAC (plays on every receiver)");
    auto* ac3 = test::child<QAction>(mainWindow->view(), "actionReceiverAudioAc3");
    auto* aac = test::child<QAction>(mainWindow->view(), "actionReceiverAudioAac");
    EXPECT_TRUE(ac3->isChecked());
    EXPECT_FALSE(aac->isChecked());

    aac->trigger();
    EXPECT_TRUE(aac->isChecked());
    EXPECT_FALSE(ac3->isChecked());
    EXPECT_EQ(services().settings.receiverAudioCodec(), "aac");
    std::ifstream file(services().settings.settingsFilePath());
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("\"receiverAudioCodec\": \"aac\""), std::string::npos) << saved;

    mainWindow.reset();
    mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    EXPECT_TRUE(test::child<QAction>(mainWindow->view(), "actionReceiverAudioAac")->isChecked());
    EXPECT_FALSE(test::child<QAction>(mainWindow->view(), "actionReceiverAudioAc3")->isChecked());
    test::child<QAction>(mainWindow->view(), "actionReceiverAudioAc3")->trigger();
    EXPECT_EQ(services().settings.receiverAudioCodec(), "ac3");
}

TEST_F(MainWindowTest, AboutShowsTheSameModalDialogEachTime) {
    // Fetched once and compared in both rounds, so a dialog built anew for the second round would
    // fail the check of the active modal widget.
    auto& about = *qobject_cast<QDialog*>(mainWindow->aboutViewModel().view());
    EXPECT_FALSE(about.isVisible());
    for (int round = 0; round < 2; ++round) {
        // The call returns with the dialog still open. A dialog run with a blocking exec() would
        // hold the test here, with nothing to close it.
        test::child<QAction>(mainWindow->view(), "actionAbout")->trigger();
        EXPECT_TRUE(about.isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), &about);
        about.reject();
        EXPECT_FALSE(about.isVisible());
    }
}

// Exit ends the event loop with code 0, like the window's close button.
TEST_F(MainWindowTest, ExitEndsTheEventLoopLikeClosingTheWindow) {
    const std::vector<std::pair<const char*, std::function<void(MainWindowViewModel&)>>> closers = {
        {"Exit", [](MainWindowViewModel& vm) { test::child<QAction>(vm.view(), "actionExit")->trigger(); }},
        {"close button", [](MainWindowViewModel& vm) { vm.view()->close(); }},
    };
    for (const auto& [name, close] : closers) {
        SCOPED_TRACE(name);
        // One window at a time, as in the application: each has its preview's player thread.
        mainWindow.reset();
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
        QTimer::singleShot(0, mainWindow->view(), [&, close = close] { close(*mainWindow); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QApplication::exit(99); });
        guard.start(5000);
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_FALSE(mainWindow->view()->isVisible());
    }
}

TEST_F(MainWindowTest, ControlsSitBelowThePreviewAreaInOrder) {
    auto* controls = test::child<QVBoxLayout>(mainWindow->view(), "layoutForControls");
    ASSERT_EQ(controls->count(), 3);
    EXPECT_EQ(controls->itemAt(0)->widget(), mainWindow->mediaControlViewModel().view());
    EXPECT_EQ(controls->itemAt(1)->widget(), mainWindow->videoSettingsViewModel().view());
    EXPECT_EQ(controls->itemAt(2)->widget(), mainWindow->statusBarViewModel().view());
    auto* preview = test::child<QVBoxLayout>(mainWindow->view(), "layoutForPreview");
    ASSERT_EQ(preview->count(), 1);
    EXPECT_EQ(preview->itemAt(0)->widget(), mainWindow->videoPreviewViewModel().view());
    // Stretch 1 against 0 gives spare height to the first row and leaves the second at its own
    // height; the next test measures the effect.
    EXPECT_EQ(test::child<QVBoxLayout>(mainWindow->view(), "_centralLayout")->stretch(0), 1);
    EXPECT_EQ(test::child<QVBoxLayout>(mainWindow->view(), "_centralLayout")->stretch(1), 0);
}

TEST_F(MainWindowTest, EnlargingGrowsOnlyThePreviewArea) {
    auto* settings = mainWindow->videoSettingsViewModel().view();
    auto* status = mainWindow->statusBarViewModel().view();
    // The condition is never true, so this simply runs the event loop for 50 ms and lets the
    // layout settle before the heights are taken.
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    const int settingsHeight = settings->height();
    const int statusHeight = status->height();
    const int previewHeight = test::child<QVBoxLayout>(mainWindow->view(), "layoutForPreview")->geometry().height();

    window().resize(1000, 900);
    // The new size may take effect after resize() has returned, so the test waits for it and then
    // gives the layout another 50 ms.
    ASSERT_TRUE(test::processEventsUntil([&] { return window().size() == QSize(1000, 900); }));
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(settings->height(), settingsHeight);
    EXPECT_EQ(status->height(), statusHeight);
    // The window grew from 600 to 900 in height, and the preview has to receive the whole 300.
    EXPECT_EQ(test::child<QVBoxLayout>(mainWindow->view(), "layoutForPreview")->geometry().height(), previewHeight + 300);
}


TEST_F(MainWindowTest, DroppedFilesOpenAsTheOpenAndAddButtonsDo) {
    test::ClipSpec recipe = test::matroskaClip();
    recipe.subtitleStreams = 1;
    const auto withSubtitles = test::makeClip(recipe);
    const auto plain = test::makeClip(test::ClipSpec{});
    const auto first = root() / "subs" / "first.srt";
    const auto second = root() / "subs" / "second.VTT";
    test::writeFile(first, "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    test::writeFile(second, "WEBVTT\n\n00:00.000 --> 00:01.000\nHello\n");
    const auto pictures = root() / "subs" / "pictures.idx";  // picture subtitles, read when cast
    test::writeFile(pictures, "# VobSub index file, v7\nsize: 720x576\n");
    auto* subtitles = child<QComboBox>("comboBoxSubtitles");

    const struct {
        const char* name;
        QList<QUrl> urls;
        std::filesystem::path video;  // the video open afterwards
        QStringList subtitles;
        int current;  // the subtitle entry chosen afterwards
    } drops[] = {
        {"a subtitle file", {fileUrl(first)}, {}, {"No Subtitles", "first.srt"}, 1},
        // The file added before leaves with the old video, as with the buttons.
        {"a video", {fileUrl(withSubtitles)}, withSubtitles, {"No Subtitles", "Subtitles 0"}, 0},
        // The first video opens (both form the queue), the subtitle files come after it.
        {"several files",
         {fileUrl(second), fileUrl(plain), fileUrl(withSubtitles), fileUrl(first)},
         plain,
         {"No Subtitles", "second.VTT", "first.srt"},
         2},
        {"a picture subtitle index", {fileUrl(pictures)}, plain, {"No Subtitles", "second.VTT", "first.srt", "pictures.idx"}, 3},
    };
    for (const auto& drop : drops) {
        SCOPED_TRACE(drop.name);
        const DropAnswer answer = dragAndDrop(window(), drop.urls);
        EXPECT_TRUE(answer.dragAccepted);
        EXPECT_TRUE(answer.dropAccepted);
        ASSERT_TRUE(test::processEventsUntil([&] { return state() == UiState::Idle && items(subtitles) == drop.subtitles; },
                                             30s))
            << items(subtitles).join(", ").toStdString();
        const MediaControlService& service = uiServices().mediaControlService;
        EXPECT_EQ(service.videoFilePath(), drop.video);
        EXPECT_EQ(child<QLineEdit>("lineEditVideo")->text().toStdString(), drop.video.string());
        EXPECT_EQ(service.subtitlesSourceList().size(), static_cast<std::size_t>(drop.subtitles.size() - 1));
        EXPECT_EQ(subtitles->currentIndex(), drop.current);
    }
    EXPECT_EQ(child<QComboBox>("comboBoxAudio")->count(), 1);
    EXPECT_EQ(services().settings.browseMediaDir(), first.parent_path());
}

TEST_F(MainWindowTest, OtherDropsAndDropsOutsideIdleAreRefusedAndChangeNothing) {
    const auto video = root() / "movie.mp4";
    const auto subtitleFile = root() / "words.srt";
    const auto document = root() / "notes.pdf";
    const auto bare = root() / "README";
    // One letter of content is enough, as a refused drop should not get as far as reading the
    // file. If one were taken after all, the states recorded below would show it.
    for (const auto& file : {video, subtitleFile, document, bare}) test::writeFile(file, "x");
    // No widget of the window takes a drop before the window does.
    for (const QWidget* widget : window().findChildren<QWidget*>()) {
        EXPECT_FALSE(widget->acceptDrops()) << widget->objectName().toStdString();
    }

    // The first four rows are refused in Idle for what is dragged; the web address ends in .mp4,
    // so a fitting extension alone must not be enough. The other five drag files of accepted
    // kinds, but in a state other than Idle.
    const struct {
        const char* name;
        UiState state;
        QList<QUrl> urls;
    } drops[] = {
        {"an unknown file", UiState::Idle, {fileUrl(document)}},
        {"a file without extension", UiState::Idle, {fileUrl(bare)}},
        {"a video on the web", UiState::Idle, {QUrl("http://127.0.0.1:1/movie.mp4")}},
        {"text", UiState::Idle, {}},
        {"a video while streaming", UiState::Streaming, {fileUrl(video)}},
        {"a subtitle file while streaming", UiState::Streaming, {fileUrl(subtitleFile)}},
        {"a video while processing", UiState::AvProcessing, {fileUrl(video), fileUrl(subtitleFile)}},
        {"a subtitle file while probing", UiState::VideoProbe, {fileUrl(subtitleFile)}},
        {"a video while searching", UiState::DeviceSearch, {fileUrl(video)}},
    };
    std::vector<UiState> seen;
    // `this` is the key under which the listener is removed again. The lambda refers to a local
    // vector, so it has to be unregistered before the test returns; the loop in between uses
    // EXPECT, which does not leave the test early.
    uiServices().uiEventObserver.registerListener(this, [&](const UiEvent& e) { seen.push_back(e.state); });
    for (const auto& drop : drops) {
        SCOPED_TRACE(drop.name);
        dispatch(drop.state);
        // Cleared after the dispatch, so that what is found in the list later comes from the drop.
        seen.clear();
        const DropAnswer answer = dragAndDrop(window(), drop.urls);
        EXPECT_FALSE(answer.dragAccepted);
        EXPECT_FALSE(answer.dropAccepted);
        // A refused drop could still start something that reports late; 100 ms of event processing
        // give it time to show.
        test::processEventsUntil([] { return false; }, 100ms);
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(child<QLineEdit>("lineEditVideo")->text().isEmpty());
        EXPECT_EQ(items(child<QComboBox>("comboBoxSubtitles")), QStringList{"No Subtitles"});
        EXPECT_TRUE(uiServices().mediaControlService.videoFilePath().empty());
        EXPECT_EQ(uiServices().mediaControlService.subtitlesSourceList().size(), 0u);
    }
    uiServices().uiEventObserver.unregisterListener(this);
    // A refused drop does not record its folder either, so no settings file has come into being.
    EXPECT_FALSE(std::filesystem::exists(services().settings.settingsFilePath()));
}

// The window with the real services and the fake receiver, announced by a responder on loopback.
class MainWindowReceiverTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        fakecast::FakeCastReceiver::Options options;
        options.fetchMedia = false;  // the media server listens on the LAN address: keep traffic on loopback
        options.playsInRealTime = true;
        receiver = std::make_unique<fakecast::FakeCastReceiver>(options);
        responder = std::make_unique<fakecast::FakeMdnsResponder>(fakecast::FakeMdnsResponder::Options{});
        responder->addDevice(fakecast::announcementOf(*receiver));
        aimDiscovery(1500ms);
        uiServices().uiEventObserver.registerListener(this, [this](const UiEvent& e) { states.push_back(e.state); });
    }

    void TearDown() override {
        // The listener goes first, as it writes to `states`. Then the connection is closed, then
        // window and services go, and the two fakes last, because the services may talk to them
        // until they are gone.
        uiServices().uiEventObserver.unregisterListener(this);
        services().castController.disconnect();
        MainWindowTest::TearDown();
        responder.reset();
        receiver.reset();
    }

    // Searches, and the lookups of a connection, ask the responder alone and last `searchTime`.
    void aimDiscovery(std::chrono::milliseconds searchTime) {
        services().castController.setDiscoveryOptions(responder->discoveryOptions(searchTime));
    }

    // The application closed and started again with the same home folder.
    void restart() {
        // The same order as in TearDown, but the receiver and the responder stay, like devices on
        // the network that do not notice the restart.
        uiServices().uiEventObserver.unregisterListener(this);
        services().castController.disconnect();
        mainWindow.reset();
        restartServices();
        // The new services know neither the discovery options nor the listener, so both are set
        // again. `states` is cleared to cover the second run alone.
        aimDiscovery(1500ms);
        states.clear();
        uiServices().uiEventObserver.registerListener(this, [this](const UiEvent& e) { states.push_back(e.state); });
        // Built last, so states reported while the window starts up are recorded too.
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    }

    QString deviceName() const { return QString::fromStdString(receiver->options().friendlyName); }
    // Callers ask again after processing events instead of keeping the reference, which would not
    // survive a restart of the services.
    const CastMediaState& media() { return uiServices().uiStateService.castState().mediaState; }
    // Pumps Qt events while it waits; a plain sleep would keep the awaited changes from reaching
    // the interface. Returns false after 30 seconds, so callers assert on it.
    bool waitFor(const std::function<bool()>& condition) { return test::processEventsUntil(condition, 30s); }

    void openByDrop(const std::filesystem::path& video) {
        ASSERT_TRUE(dragAndDrop(window(), {fileUrl(video)}).dropAccepted);
        ASSERT_TRUE(waitFor([&] {
            return state() == UiState::Idle && child<QComboBox>("comboBoxAudio")->count() > 0 &&
                   uiServices().mediaControlService.videoFilePath() == video;
        }));
    }

    enum class Flow { WholeCopy, PlayWhileConverting };
    static const char* name(Flow flow) { return flow == Flow::WholeCopy ? "whole copy first" : "play while converting"; }

    void findDevice() {
        child<QPushButton>("buttonDeviceRefresh")->click();
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && child<QComboBox>("comboBoxDevice")->count() == 1; }));
    }
    // Streams `clip` from the window in that flow, answering its questions, until the receiver plays.
    void streamIn(Flow flow, const std::filesystem::path& clip) {
        services().settings.setPlayWhileConverting(flow == Flow::PlayWhileConverting);
        openByDrop(clip);
        const auto ok = test::DialogResponse::button(QMessageBox::Ok);
        auto processing = test::respondToDialog(ok, "Media Processing", 30s);
        auto streaming = flow == Flow::WholeCopy ? test::respondToDialog(ok, "Streaming", 120s) : nullptr;
        child<QPushButton>("buttonStream")->click();
        ASSERT_TRUE(test::processEventsUntil(
            [&] { return state() == UiState::Streaming && media().playerState == CastPlayerState::Playing; }, 120s))
            << uiStateName(state());
        ASSERT_TRUE(processing->shown);
    }
    QString time() { return child<QLabel>("labelTime")->text(); }
    // The label and where the handle stands.
    std::string shownPosition() {
        return time().toStdString() + ", handle at " + std::to_string(child<QSlider>("sliderSeek")->value());
    }
    QString statusLine() { return child<QLabel>("labelStatusMessage")->text(); }
    // The receiver's media statuses keep coming while the event loop runs for `time`, as they do
    // while it plays.
    void statusesFor(std::chrono::milliseconds time, const char* playerState) {
        for (auto left = time; left > 0ms; left -= 250ms) {
            receiver->setPlayerState(playerState);
            test::processEventsUntil([] { return false; }, 250ms);
        }
    }
    // Statuses of the receiver and of its media while the event loop runs for `span` (its volume
    // changed from here now and then); what the label and the handle showed meanwhile.
    std::set<std::string> shownWhileStatusesCome(std::chrono::milliseconds span, const char* playerState) {
        std::set<std::string> shown;
        for (int step = 0; step < span / 250ms; ++step) {
            if (step % 6 == 5) {
                receiver->setPlayerState(playerState);
            } else {
                services().castController.setVolume(step % 2 == 0 ? 0.5 : 0.6);
            }
            test::processEventsUntil([] { return false; }, 250ms);
            shown.insert(shownPosition());
        }
        return shown;
    }
    // The playing conversion's converter, as the server has it.
    std::weak_ptr<SegmentConverter> converter() { return services().mediaServer.segmentRoutes().converter(); }

    std::size_t received(const char* type, const char* ns = NS_MEDIA) { return receiver->received(ns, type).size(); }
    nlohmann::json last(const char* type, const char* ns = NS_MEDIA) { return receiver->received(ns, type).back(); }

    std::unique_ptr<fakecast::FakeCastReceiver> receiver;
    std::unique_ptr<fakecast::FakeMdnsResponder> responder;
    // The states in the order reported, repeats included, since SetUp or the last restart.
    std::vector<UiState> states;
};

TEST_F(MainWindowReceiverTest, TheLastDeviceIsOfferedAfterARestartAndStreamsWithoutASearch) {
    const auto clip = test::makeClip(test::playableClip());
    EXPECT_EQ(child<QComboBox>("comboBoxDevice")->count(), 0);

    // First run: the device is found by a search and streamed to.
    child<QPushButton>("buttonDeviceRefresh")->click();
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && child<QComboBox>("comboBoxDevice")->count() == 1; }));
    openByDrop(clip);
    child<QPushButton>("buttonStream")->click();
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Streaming; }));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(services().settings.settingsFilePath()); }));
    const auto saved = nlohmann::json::parse(test::readFile(services().settings.settingsFilePath()));
    EXPECT_EQ(saved.at("lastDeviceName"), receiver->options().friendlyName);

    restart();
    const int queries = responder->queriesReceived();
    auto* devices = child<QComboBox>("comboBoxDevice");
    EXPECT_EQ(items(devices), QStringList{deviceName()});
    EXPECT_EQ(devices->currentText(), deviceName());
    test::processEventsUntil([] { return false; }, 200ms);
    EXPECT_EQ(responder->queriesReceived(), queries);  // nothing searched at start-up

    // The lookup ends when the device answers: one that waited out this search would not stream
    // within the wait below.
    aimDiscovery(std::chrono::minutes(10));
    openByDrop(clip);
    const auto loadsBefore = received("LOAD");
    child<QPushButton>("buttonStream")->click();
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Streaming; })) << uiStateName(state());
    EXPECT_GT(responder->queriesReceived(), queries);
    EXPECT_EQ(received("LOAD"), loadsBefore + 1);
    EXPECT_EQ(std::count(states.begin(), states.end(), UiState::DeviceSearch), 0);
}

TEST_F(MainWindowReceiverTest, ARememberedDeviceThatIsGoneGivesTheNotFoundError) {
    services().settings.setLastDeviceName("Attic TV");
    restart();
    EXPECT_EQ(child<QComboBox>("comboBoxDevice")->currentText(), "Attic TV");
    openByDrop(test::makeClip(test::playableClip()));
    auto box = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Error", 30s);
    child<QPushButton>("buttonStream")->click();
    ASSERT_TRUE(waitFor([&] { return box->shown && state() == UiState::Idle; }));
    EXPECT_EQ(box->text, "Could not find device by name 'Attic TV'!");
    EXPECT_EQ(receiver->connectionsAccepted(), 0);
    EXPECT_EQ(services().settings.lastDeviceName(), "Attic TV");
}

// However "<< Stream >>" was pressed, Space pauses and plays once the stream plays: the focus is
// on play/pause, not on a button the viewer never chose. A button reached with Tab keeps Space.
TEST_F(MainWindowReceiverTest, SpacePausesOnceAStreamStartsHoweverStreamWasPressed) {
    window().activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &window(); }));
    auto press = [](Qt::Key key) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
        QTest::keyClick(target, key);
    };
    child<QComboBox>("comboBoxDevice")->addItem(deviceName());
    const auto playable = test::makeClip(test::playableClip());
    const auto needsProcessing = test::makeClip(test::smallClip(test::matroskaClip()));
    auto* stream = child<QPushButton>("buttonStream");
    auto* playPause = child<QPushButton>("buttonPlayPause");
    auto* disconnect = child<QPushButton>("buttonDisconnect");

    const struct {
        const char* name;
        std::filesystem::path clip;
        std::function<void()> pressStream;
    } ways[] = {
        {"the mouse", playable, [&] { QTest::mouseClick(stream, Qt::LeftButton); }},
        {"Enter", playable, [&] { stream->setFocus(Qt::TabFocusReason); press(Qt::Key_Return); }},
        {"Space", playable, [&] { stream->setFocus(Qt::TabFocusReason); press(Qt::Key_Space); }},
        {"the mouse, after the processing questions", needsProcessing, [&] { QTest::mouseClick(stream, Qt::LeftButton); }},
        {"Enter, after the processing questions", needsProcessing,
         [&] { stream->setFocus(Qt::TabFocusReason); press(Qt::Key_Return); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && stream->isVisible(); }));
        openByDrop(way.clip);
        auto processing = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Media Processing", 30s);
        auto streaming = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Streaming", 30s);
        way.pressStream();
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Streaming && media().isPlaying(); }))
            << uiStateName(state());
        // The desktop gives the window its activation back, as after a question or a visit to
        // another window: the focus goes where the window keeps it, else to its first button.
        QApplication::setActiveWindow(nullptr);
        QApplication::setActiveWindow(&window());
        EXPECT_EQ(QApplication::focusWidget(), playPause);

        const auto stops = received("STOP", NS_RECEIVER);
        press(Qt::Key_Space);
        ASSERT_TRUE(waitFor([&] { return media().isPaused(); }));
        press(Qt::Key_Space);
        ASSERT_TRUE(waitFor([&] { return media().isPlaying(); }));
        EXPECT_EQ(received("STOP", NS_RECEIVER), stops);
        EXPECT_EQ(state(), UiState::Streaming);

        // Tab to Disconnect: Space presses it, as a focused button.
        for (int tabs = 0; tabs < 20 && QApplication::focusWidget() != disconnect; ++tabs) {
            press(Qt::Key_Tab);
        }
        ASSERT_EQ(QApplication::focusWidget(), disconnect);
        press(Qt::Key_Space);
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle; })) << uiStateName(state());
        // The receiver may read the STOP after the window saw the connection end.
        EXPECT_TRUE(waitFor([&] { return received("STOP", NS_RECEIVER) > stops; }));
    }
}

TEST_F(MainWindowReceiverTest, PlaybackKeysReachTheReceiverWhileStreamingOnly) {
    window().activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &window(); }));
    auto press = [](Qt::Key key) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
        QTest::keyClick(target, key);
    };

    // Idle: the keys belong to the focused widget.
    auto* devices = child<QComboBox>("comboBoxDevice");
    devices->addItems({"One TV", "Other TV"});
    devices->setFocus();
    ASSERT_TRUE(waitFor([&] { return devices->hasFocus(); }));
    press(Qt::Key_Down);
    EXPECT_EQ(devices->currentIndex(), 1);
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_M, Qt::Key_S}) {
        press(key);
    }
    test::processEventsUntil([] { return false; }, 200ms);
    EXPECT_EQ(receiver->connectionsAccepted(), 0);

    services().castController.connect(receiver->options().friendlyName);
    services().castController.stream(StreamLoadRequest{"http://127.0.0.1:1/media/movie/movie.mp4"});
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Streaming && media().isPlaying(); }));
    ASSERT_TRUE(waitFor([&] { return media().volumeLevel == 1.0 && !media().volumeMuted; }));

    // Space presses a focused button rather than pausing.
    child<QPushButton>("buttonSeekFront")->setFocus();
    ASSERT_TRUE(waitFor([&] { return child<QPushButton>("buttonSeekFront")->hasFocus(); }));
    const auto pauses = received("PAUSE");
    press(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return received("SEEK") == 1; }));
    EXPECT_EQ(received("PAUSE"), pauses);
    // With the focus gone, as when a hidden panel took it along, every key acts.
    QApplication::focusWidget()->clearFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == nullptr; }));

    const struct {
        Qt::Key key;
        const char* type;
        const char* ns;
        std::function<bool(const CastMediaState&)> then;  // what the interface sees next
    } keys[] = {
        {Qt::Key_Space, "PAUSE", NS_MEDIA, [](const CastMediaState& m) { return m.isPaused(); }},
        // Paused, the position stands still: back from where forward went is before it.
        {Qt::Key_Right, "SEEK", NS_MEDIA, [](const CastMediaState& m) { return Seconds(m.currentTime).value() >= 10; }},
        {Qt::Key_Left, "SEEK", NS_MEDIA, nullptr},
        {Qt::Key_Space, "PLAY", NS_MEDIA, [](const CastMediaState& m) { return m.isPlaying(); }},
        {Qt::Key_Down, "SET_VOLUME", NS_RECEIVER, [](const CastMediaState& m) { return std::abs(m.volumeLevel - 0.9) < 1e-6; }},
        {Qt::Key_Down, "SET_VOLUME", NS_RECEIVER, [](const CastMediaState& m) { return std::abs(m.volumeLevel - 0.8) < 1e-6; }},
        {Qt::Key_Up, "SET_VOLUME", NS_RECEIVER, [](const CastMediaState& m) { return std::abs(m.volumeLevel - 0.9) < 1e-6; }},
        {Qt::Key_M, "SET_VOLUME", NS_RECEIVER, [](const CastMediaState& m) { return m.volumeMuted; }},
        {Qt::Key_M, "SET_VOLUME", NS_RECEIVER, [](const CastMediaState& m) { return !m.volumeMuted; }},
        {Qt::Key_S, "STOP", NS_MEDIA, nullptr},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(QKeySequence(k.key).toString().toStdString() + " " + k.type);
        const auto before = received(k.type, k.ns);
        press(k.key);
        ASSERT_TRUE(waitFor([&] { return received(k.type, k.ns) == before + 1; }));
        if (k.then) {
            ASSERT_TRUE(waitFor([&] { return k.then(media()); }));
        }
    }
    const auto seeks = receiver->received(NS_MEDIA, "SEEK");
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_GT(seeks[1].at("currentTime").get<double>(), seeks[2].at("currentTime").get<double>());

    // Typing in a text field keeps every key in the field.
    auto* field = new QLineEdit(child<QWidget>("_widget"));
    field->show();
    field->setFocus();
    ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));
    const std::size_t messages = receiver->received().size();
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_M, Qt::Key_S, Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down}) {
        press(key);
    }
    test::processEventsUntil([] { return false; }, 300ms);
    EXPECT_EQ(field->text(), " ms");
    EXPECT_EQ(receiver->received().size(), messages);

    // Out of the field, the keys act again.
    child<QPushButton>("buttonStop")->setFocus();
    ASSERT_TRUE(waitFor([&] { return !field->hasFocus(); }));
    const auto volumes = received("SET_VOLUME", NS_RECEIVER);
    press(Qt::Key_M);
    EXPECT_TRUE(waitFor([&] { return received("SET_VOLUME", NS_RECEIVER) == volumes + 1; }));
}

// In both flows: while the receiver is paused or buffering the clock and the slider stand where it
// said, however many statuses come; played again, they move on from there. The longest stall of
// the interface thread from Stream to Idle is logged.
TEST_F(MainWindowReceiverTest, TheClockStandsWhileTheReceiverPausesOrBuffersAndMovesOnFromIt) {
    ASSERT_NO_FATAL_FAILURE(findDevice());
    auto* slider = child<QSlider>("sliderSeek");
    for (const Flow flow : {Flow::WholeCopy, Flow::PlayWhileConverting}) {
        SCOPED_TRACE(name(flow));
        test::StallMeter meter;
        // A film of its own per flow: the copy of the first is not made again for the second.
        ASSERT_NO_FATAL_FAILURE(streamIn(flow, test::makeClip(test::convertedVideoClip(flow == Flow::WholeCopy ? 30.0 : 31.0))));
        receiver->setPosition(20);
        ASSERT_TRUE(waitFor([&] { return time().startsWith("00:00:2"); })) << time().toStdString();

        // The label and the handle stand while statuses come.
        const auto standsStill = [&](const char* still) {
            ASSERT_TRUE(waitFor([&] { return toString(media().playerState) == std::string(still); }));
            const std::string stood = shownPosition();
            EXPECT_EQ(shownWhileStatusesCome(3s, still), std::set<std::string>{stood});
            EXPECT_EQ(Seconds(media().currentTime).value(), slider->value());
        };
        // Playing again, they go on from where they stood: no jump back.
        const auto movesOn = [&] {
            const int stood = slider->value();
            ASSERT_TRUE(waitFor([&] { return media().playerState == CastPlayerState::Playing; }));
            EXPECT_GE(slider->value(), stood) << "no jump back";
            EXPECT_TRUE(waitFor([&] { return slider->value() > stood; })) << "moves on";
            EXPECT_LE(slider->value(), stood + 3);
        };
        // The receiver runs short of data, then has it again.
        receiver->setPlayerState("BUFFERING");
        ASSERT_NO_FATAL_FAILURE(standsStill("BUFFERING"));
        receiver->setPlayerState("PLAYING");
        ASSERT_NO_FATAL_FAILURE(movesOn());
        // The viewer pauses, then plays.
        child<QPushButton>("buttonPlayPause")->click();
        ASSERT_NO_FATAL_FAILURE(standsStill("PAUSED"));
        child<QPushButton>("buttonPlayPause")->click();
        ASSERT_NO_FATAL_FAILURE(movesOn());

        child<QPushButton>("buttonDisconnect")->click();
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle; }));
        std::cout << "[ STALL    ] " << name(flow) << ": longest interface-thread stall from Stream to Idle "
                  << meter.longest().count() << " ms" << std::endl;
        RecordProperty(flow == Flow::WholeCopy ? "stallWholeCopyMs" : "stallPlayWhileConvertingMs",
                       static_cast<int>(meter.longest().count()));
    }
}

// In both flows: a handle held while statuses come stays where the viewer put it and seeks there
// on release; a press on the groove puts the handle there and seeks there. One seek each.
TEST_F(MainWindowReceiverTest, AHeldDragAndAGrooveClickEachSeekOnceWhereTheyPoint) {
    ASSERT_NO_FATAL_FAILURE(findDevice());
    auto* slider = child<QSlider>("sliderSeek");
    // The point of the groove where the handle's centre stands at `value`.
    const auto pointAt = [&](int value) {
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = value;
        option.sliderValue = value;
        return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).center();
    };
    for (const Flow flow : {Flow::WholeCopy, Flow::PlayWhileConverting}) {
        SCOPED_TRACE(name(flow));
        // A film of its own per flow: the copy of the first is not made again for the second.
        ASSERT_NO_FATAL_FAILURE(streamIn(flow, test::makeClip(test::convertedVideoClip(flow == Flow::WholeCopy ? 30.0 : 31.0))));
        ASSERT_TRUE(waitFor([&] { return slider->maximum() == 60; }));

        // Held for 1.5 s at 42 s while the receiver plays and reports, then let go.
        const auto seeks = received("SEEK");
        QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, pointAt(slider->value()));
        // A move with the button held (QTest's own moves the pointer and sends nothing offscreen).
        QMouseEvent drag(QEvent::MouseMove, pointAt(42), slider->mapToGlobal(pointAt(42)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slider, &drag);
        ASSERT_EQ(slider->value(), 42);
        statusesFor(1500ms, "PLAYING");
        EXPECT_EQ(slider->value(), 42) << "no status moves a held handle";
        EXPECT_EQ(received("SEEK"), seeks) << "nothing sent while held";
        QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, pointAt(42));
        ASSERT_TRUE(waitFor([&] { return received("SEEK") == seeks + 1; }));
        EXPECT_EQ(last("SEEK").at("currentTime").get<double>(), 42);
        ASSERT_TRUE(waitFor([&] { return Seconds(media().currentTime).value() >= 42; }));

        // A click on the groove at 15 s.
        QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, pointAt(15));
        ASSERT_TRUE(waitFor([&] { return received("SEEK") == seeks + 2; }));
        EXPECT_EQ(last("SEEK").at("currentTime").get<double>(), 15);
        EXPECT_TRUE(waitFor([&] { return Seconds(media().currentTime).value() < 20; }));
        EXPECT_LE(slider->value(), 17) << "the handle stays at the click";
        test::processEventsUntil([] { return false; }, 300ms);
        EXPECT_EQ(received("SEEK"), seeks + 2);

        child<QPushButton>("buttonDisconnect")->click();
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle; }));
    }
}

// Playing while converting, the status line says the share and the time left are the
// conversion's, the time once it has one; each way a stream ends stops the conversion at once.
TEST_F(MainWindowReceiverTest, EveryWayAConvertingStreamEndsStopsItsConversion) {
    ASSERT_NO_FATAL_FAILURE(findDevice());
    const QRegularExpression converting(R"(^Streaming \(Playing\) \(converting \d+ %\)$)");
    const QRegularExpression estimated(R"(^Streaming \(Playing\) \(converting \d+ %, \d\d:\d\d:\d\d left\)$)");
    const struct {
        const char* way;
        std::function<void()> end;
        UiState after;
    } ways[] = {
        {"Disconnect", [&] { child<QPushButton>("buttonDisconnect")->click(); }, UiState::Idle},
        {"the receiver's stop", [&] { child<QPushButton>("buttonStop")->click(); }, UiState::Streaming},
        {"the end of the film", [&] { receiver->setPlayerState("IDLE"); }, UiState::Streaming},
    };
    double length = 40.0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        // A film of its own each time, so that no segments of an earlier stream are found.
        test::ClipSpec recipe = test::convertedVideoClip(length += 1.0);
        recipe.width = 960;
        recipe.height = 540;
        ASSERT_NO_FATAL_FAILURE(streamIn(Flow::PlayWhileConverting, test::makeClip(recipe)));
        std::weak_ptr<SegmentConverter> running = converter();
        ASSERT_FALSE(running.expired());
        std::set<std::string> lines;
        ASSERT_TRUE(waitFor([&] {
            lines.insert(statusLine().toStdString());
            return estimated.match(statusLine()).hasMatch();
        })) << statusLine().toStdString();
        // Every line that speaks of the conversion is one of its two forms (which one is shown
        // when is the status bar's own test; a busy machine may skip the first between two looks).
        for (const std::string& line : lines) {
            const QString text = QString::fromStdString(line);
            if (text.contains("converting")) {
                EXPECT_TRUE(converting.match(text).hasMatch() || estimated.match(text).hasMatch()) << line;
            }
        }
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.find("Remaining estimate") != std::string::npos; }),
                  0);
        const std::size_t made = running.lock()->madeCount();
        const std::size_t total = running.lock()->plan().size();

        way.end();
        EXPECT_TRUE(waitFor([&] { return running.expired(); })) << "the converter still runs";
        EXPECT_FALSE(services().mediaServer.playlistUrl()) << "the stream is no longer published";
        EXPECT_LT(made, total) << "it was still converting";
        EXPECT_TRUE(waitFor([&] { return state() == way.after && statusLine().indexOf("converting") < 0; }))
            << statusLine().toStdString();
        services().castController.disconnect();
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle; }));
    }
}

// Abort while it plays and converts ends the stream as Disconnect does: the receiver stopped and
// its application gone, the window at rest with the panel hidden, the conversion stopped.
TEST_F(MainWindowReceiverTest, AbortWhilePlayingAndConvertingEndsTheStreamAsDisconnectDoes) {
    ASSERT_NO_FATAL_FAILURE(findDevice());
    test::ClipSpec recipe = test::convertedVideoClip(40.0);
    recipe.width = 960;
    recipe.height = 540;
    ASSERT_NO_FATAL_FAILURE(streamIn(Flow::PlayWhileConverting, test::makeClip(recipe)));
    std::weak_ptr<SegmentConverter> running = converter();
    const std::filesystem::path folder = running.lock()->folder();
    ASSERT_TRUE(std::filesystem::exists(folder));
    auto* cancel = child<QPushButton>("buttonCancel");
    ASSERT_TRUE(waitFor([&] { return cancel->isVisible() && cancel->isEnabled(); }));

    auto abort = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Abort");
    cancel->click();
    ASSERT_TRUE(abort->shown);
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle; })) << statusLine().toStdString();
    EXPECT_EQ(statusLine(), "Idle");
    EXPECT_TRUE(mainWindow->mediaControlViewModel().view()->isHidden());
    EXPECT_FALSE(mainWindow->videoSettingsViewModel().view()->isHidden());
    EXPECT_EQ(received("STOP"), 1u);
    EXPECT_TRUE(waitFor([&] { return !receiver->player().appRunning; }));
    EXPECT_TRUE(waitFor([&] { return running.expired(); })) << "the converter still runs";
    EXPECT_FALSE(services().mediaServer.playlistUrl());
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(folder); })) << "the run's segments are still there";
}

}  // namespace
}  // namespace welmo
