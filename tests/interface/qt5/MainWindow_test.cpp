#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QMenu>
#include <QMimeData>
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
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/cast/CastProtocol.h"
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
    bool dragAccepted;
    bool dropAccepted;
};

DropAnswer dragAndDrop(QWidget& window, const QList<QUrl>& urls) {
    QMimeData mimeData;
    if (!urls.isEmpty()) {
        mimeData.setUrls(urls);
    } else {
        mimeData.setText(QStringLiteral("some text"));
    }
    const QPoint at = window.rect().center();
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(at, actions, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    QDragMoveEvent move(at, actions, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &move);
    QDropEvent drop(at, actions, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    return {enter.isAccepted() && move.isAccepted(), drop.isAccepted()};
}

QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
    return out;
}

class MainWindowTest : public test::InterfaceTest {
protected:
    void SetUp() override {
        test::InterfaceTest::SetUp();
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    }
    void TearDown() override {
        mainWindow.reset();
        test::InterfaceTest::TearDown();
    }
    QMainWindow& window() { return *qobject_cast<QMainWindow*>(mainWindow->view()); }
    template <typename T>
    T* child(const char* name) { return test::child<T>(mainWindow->view(), name); }
    UiState state() { return uiServices().uiStateService.uiEvent().state; }
    void dispatch(UiState state) { uiServices().uiStateService.dispatch(UiEvent{state, {}}, true); }

    std::unique_ptr<MainWindowViewModel> mainWindow;
};

TEST_F(MainWindowTest, StartsAt800By600NamedAfterTheApplication) {
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().size(), QSize(800, 600));
    EXPECT_EQ(window().minimumSize(), QSize(800, 600));
    EXPECT_EQ(window().windowTitle(), "Welmo");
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

    mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    EXPECT_TRUE(test::child<QAction>(mainWindow->view(), "actionReceiverAudioAac")->isChecked());
    EXPECT_FALSE(test::child<QAction>(mainWindow->view(), "actionReceiverAudioAc3")->isChecked());
    test::child<QAction>(mainWindow->view(), "actionReceiverAudioAc3")->trigger();
    EXPECT_EQ(services().settings.receiverAudioCodec(), "ac3");
}

TEST_F(MainWindowTest, AboutShowsTheSameModalDialogEachTime) {
    auto& about = *qobject_cast<QDialog*>(mainWindow->aboutViewModel().view());
    EXPECT_FALSE(about.isVisible());
    for (int round = 0; round < 2; ++round) {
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
    EXPECT_EQ(test::child<QVBoxLayout>(mainWindow->view(), "_centralLayout")->stretch(0), 1);
    EXPECT_EQ(test::child<QVBoxLayout>(mainWindow->view(), "_centralLayout")->stretch(1), 0);
}

TEST_F(MainWindowTest, EnlargingGrowsOnlyThePreviewArea) {
    auto* settings = mainWindow->videoSettingsViewModel().view();
    auto* status = mainWindow->statusBarViewModel().view();
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    const int settingsHeight = settings->height();
    const int statusHeight = status->height();
    const int previewHeight = test::child<QVBoxLayout>(mainWindow->view(), "layoutForPreview")->geometry().height();

    window().resize(1000, 900);
    ASSERT_TRUE(test::processEventsUntil([&] { return window().size() == QSize(1000, 900); }));
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(settings->height(), settingsHeight);
    EXPECT_EQ(status->height(), statusHeight);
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
        // The first video opens, the later one is passed over, the subtitle files come after it.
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
    for (const auto& file : {video, subtitleFile, document, bare}) test::writeFile(file, "x");
    // No widget of the window takes a drop before the window does.
    for (const QWidget* widget : window().findChildren<QWidget*>()) {
        EXPECT_FALSE(widget->acceptDrops()) << widget->objectName().toStdString();
    }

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
    uiServices().uiEventObserver.registerListener(this, [&](const UiEvent& e) { seen.push_back(e.state); });
    for (const auto& drop : drops) {
        SCOPED_TRACE(drop.name);
        dispatch(drop.state);
        seen.clear();
        const DropAnswer answer = dragAndDrop(window(), drop.urls);
        EXPECT_FALSE(answer.dragAccepted);
        EXPECT_FALSE(answer.dropAccepted);
        test::processEventsUntil([] { return false; }, 100ms);
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(child<QLineEdit>("lineEditVideo")->text().isEmpty());
        EXPECT_EQ(items(child<QComboBox>("comboBoxSubtitles")), QStringList{"No Subtitles"});
        EXPECT_TRUE(uiServices().mediaControlService.videoFilePath().empty());
        EXPECT_EQ(uiServices().mediaControlService.subtitlesSourceList().size(), 0u);
    }
    uiServices().uiEventObserver.unregisterListener(this);
    EXPECT_FALSE(std::filesystem::exists(services().settings.settingsFilePath()));
}

// The window with the real services and the fake receiver, announced by a responder on loopback.
class MainWindowReceiverTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        fakecast::FakeCastReceiver::Options options;
        options.fetchMedia = false;  // the media server listens on the LAN address: keep traffic on loopback
        receiver = std::make_unique<fakecast::FakeCastReceiver>(options);
        responder = std::make_unique<fakecast::FakeMdnsResponder>(fakecast::FakeMdnsResponder::Options{});
        responder->addDevice(fakecast::announcementOf(*receiver));
        aimDiscovery(1500ms);
        uiServices().uiEventObserver.registerListener(this, [this](const UiEvent& e) { states.push_back(e.state); });
    }

    void TearDown() override {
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
        uiServices().uiEventObserver.unregisterListener(this);
        services().castController.disconnect();
        mainWindow.reset();
        restartServices();
        aimDiscovery(1500ms);
        states.clear();
        uiServices().uiEventObserver.registerListener(this, [this](const UiEvent& e) { states.push_back(e.state); });
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    }

    QString deviceName() const { return QString::fromStdString(receiver->options().friendlyName); }
    const CastMediaState& media() { return uiServices().uiStateService.castState().mediaState; }
    bool waitFor(const std::function<bool()>& condition) { return test::processEventsUntil(condition, 30s); }

    void openByDrop(const std::filesystem::path& video) {
        ASSERT_TRUE(dragAndDrop(window(), {fileUrl(video)}).dropAccepted);
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && child<QComboBox>("comboBoxAudio")->count() > 0; }));
    }

    std::size_t received(const char* type, const char* ns = NS_MEDIA) { return receiver->received(ns, type).size(); }
    nlohmann::json last(const char* type, const char* ns = NS_MEDIA) { return receiver->received(ns, type).back(); }

    std::unique_ptr<fakecast::FakeCastReceiver> receiver;
    std::unique_ptr<fakecast::FakeMdnsResponder> responder;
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
        EXPECT_GT(received("STOP", NS_RECEIVER), stops);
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

}  // namespace
}  // namespace welmo
