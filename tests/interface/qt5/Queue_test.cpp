/*
 * Plays queues of films from the main window on a fake receiver and checks which film is loaded,
 * when and how often. A test opens files, waits until the window is idle with the expected one
 * shown, streams, and then follows the LOAD messages on the receiver's side together with the
 * state the interface reports. The later tests add what hangs on a running stream: segments made
 * ahead, control over the session bus, remembered positions and the lock against sleep. Opening
 * and streaming finish in the event loop, so the steps are joined by waits, and claims that
 * nothing happens by waiting out a fixed time.
 */
#include "welmo/interface/qt5/viewModel/QueueViewModel.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "ReceiverWindowFixture.h"
#include "support/DbusSession.h"
#include "support/Files.h"
#include "support/LoginManager.h"
#include "support/Process.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/qt/DialogDriver.h"
#include "welmo/interface/overlay/MediaOverlay.h"
#include "welmo/interface/overlay/mpris/MprisCastController.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/session/ResumePositions.h"
#include "welmo/settings/Settings.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using cast::NS_MEDIA;
namespace fs = std::filesystem;

QStringList items(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

// The window with the real services, a queue of copies of one playable film, and the fake
// receiver announced on loopback.
class QueueWindowTest : public test::ReceiverWindowTest {
protected:
    // The receiver has to be announced before its name can be read, and the window has to exist
    // before its device list can be filled. The name is put into the list by hand, so a test can
    // stream without searching for devices first.
    void SetUp() override {
        test::ReceiverWindowTest::SetUp();
        fakecast::FakeCastReceiver::Options options;
        options.mediaDuration = 600;
        announce(options);
        mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
        child<QComboBox>("comboBoxDevice")->addItem(QString::fromStdString(receiver->options().friendlyName));
    }

    MediaControlService& service() { return uiServices().mediaControlService; }
    const CastMediaState& media() { return uiServices().uiStateService.castState().mediaState; }
    bool waitFor(const std::function<bool()>& condition) { return test::processEventsUntil(condition, 30s); }

    // Copies of one film (a playable one unless told) under these names, in a folder of their own.
    std::vector<fs::path> films(const std::vector<std::string>& names, const std::string& folder = "Show",
                                const test::ClipSpec& recipe = test::playableClip()) {
        // The clip is made once and copied for each name. The paths come back in the order of the
        // names given, not in the order the window sorts them. A second call for the same folder
        // adds to it.
        const fs::path clip = test::makeClip(recipe);
        std::vector<fs::path> out;
        fs::create_directories(root() / folder);
        for (const auto& name : names) {
            out.push_back(root() / folder / name);
            fs::copy_file(clip, out.back(), fs::copy_options::overwrite_existing);
        }
        return out;
    }
    void open(const std::vector<fs::path>& paths, const fs::path& shown) {
        QStringList list;
        for (const auto& path : paths) list << QString::fromStdString(path.string());
        mainWindow->videoSettingsViewModel().openVideoFiles(list);
        // Idle may still be the state from before the call, so the expected path is awaited too. A
        // failed assertion leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && service().videoFilePath() == shown; }));
    }
    std::size_t loads() { return receiver->received(NS_MEDIA, "LOAD").size(); }
    // Needs at least one LOAD; with none there is no last element to take.
    nlohmann::json lastLoad() { return receiver->received(NS_MEDIA, "LOAD").back(); }
    // The receiver plays the `count`th load, the film of that name.
    bool plays(std::size_t count, const std::string& title) {
        // The count is compared first, so lastLoad() is reached only once a load is there, given a
        // count of 1 or more. The title is the file name without its extension. The film before
        // may still be reported as playing, so the interface must name the new title as well. An
        // extra load makes the count differ and the wait fail.
        return waitFor([&] {
            return loads() == count && lastLoad()["media"]["metadata"]["title"] == title && state() == UiState::Streaming &&
                   media().isPlaying() && media().title == title;
        });
    }
    void streamQueue() { child<QPushButton>("buttonStream")->click(); }
    // No events are processed between the clicks here, so several presses land together, before
    // work queued by the first one can run.
    void press(const char* button, int times) {
        for (int i = 0; i < times; ++i) child<QPushButton>(button)->click();
    }
    // The titles of the loads from the `from`th on.
    std::vector<std::string> loadedTitles(std::size_t from = 1) {
        // The number counts from 1, so 3 begins at index 2, the third load. The default takes them
        // all.
        std::vector<std::string> titles;
        const auto all = receiver->received(NS_MEDIA, "LOAD");
        for (std::size_t i = from - 1; i < all.size(); ++i) titles.push_back(all[i]["media"]["metadata"]["title"]);
        return titles;
    }
    // The segment folders in the storage that hold a segment.
    std::vector<fs::path> segmentFolders() {
        std::vector<fs::path> folders;
        for (const auto& item : fs::directory_iterator(services().mediaProcessingService.storageDir())) {
            // The search is anchored at position 0, which makes it a test for the prefix. A folder
            // counts only once its first segment is written, so one that has just been created is
            // not taken for a result.
            if (item.is_directory() && item.path().filename().string().rfind("segments-", 0) == 0 &&
                fs::exists(item.path() / "segment-00000.m4s")) {
                folders.push_back(item.path());
            }
        }
        return folders;
    }
    QString statusLine() { return child<QLabel>("labelStatusMessage")->text(); }
};

TEST_F(QueueWindowTest, SeveralFilesAFolderOrADropFormTheQueueShownWithMoveAndRemove) {
    // Given in this order on purpose for the checks below: show[0] is Episode 10 and show[1] is
    // Episode 2. Compared as plain text, 10 would come before 2; natural order puts 2 first, so
    // the folder must open on show[1].
    const auto show = films({"Episode 10.mp4", "Episode 2.mp4"});
    test::writeFile(root() / "Show" / "notes.txt", "not a video");
    const auto extra = films({"Extra.mp4"}, "Other");
    auto* list = child<QListWidget>("listQueue");
    auto* queueView = mainWindow->queueViewModel().view();

    // One file: the window as it always was.
    mainWindow->videoSettingsViewModel().openVideoFile(QString::fromStdString(show[0].string()));
    // A single file must not bring up the queue: the list and both buttons for moving through it
    // stay hidden.
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && service().videoFilePath() == show[0]; }));
    EXPECT_TRUE(queueView->isHidden());
    EXPECT_TRUE(child<QPushButton>("buttonNext")->isHidden());
    EXPECT_TRUE(child<QPushButton>("buttonPrevious")->isHidden());

    // A folder: its videos in natural order, its other files left out.
    ASSERT_NO_FATAL_FAILURE(open({root() / "Show"}, show[1]));
    EXPECT_FALSE(queueView->isHidden());
    EXPECT_EQ(items(list), (QStringList{"Episode 2.mp4", "Episode 10.mp4"}));
    EXPECT_EQ(list->currentRow(), 0);

    // Several videos dropped: in the order of the drop.
    QMimeData mimeData;
    mimeData.setUrls({QUrl::fromLocalFile(QString::fromStdString(show[0].string())),
                      QUrl::fromLocalFile(QString::fromStdString(show[1].string())),
                      QUrl::fromLocalFile(QString::fromStdString(extra[0].string()))});
    // As a file manager's drag sends them.
    const QPoint at = mainWindow->view()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(mainWindow->view(), &enter);
    QDropEvent drop(at, Qt::CopyAction, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(mainWindow->view(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    // The drop keeps its own order, so Episode 10 is shown first here, where the folder opened on
    // Episode 2.
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && service().videoFilePath() == show[0]; }))
        << items(list).join(", ").toStdString() << " " << service().videoFilePath();

    // The entry chosen moves down, then is removed: the one in its place is shown.
    child<QPushButton>("buttonQueueDown")->click();
    // Episode 10 changes places with the entry below it and stays the chosen one, so the row and
    // the queue's current index both go from 0 to 1.
    EXPECT_EQ(items(list), (QStringList{"Episode 2.mp4", "Episode 10.mp4", "Extra.mp4"}));
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_EQ(service().queue().current(), 1u);
    child<QPushButton>("buttonQueueUp")->click();
    EXPECT_EQ(items(list), (QStringList{"Episode 10.mp4", "Episode 2.mp4", "Extra.mp4"}));
    // Choosing a row opens that entry, so the test waits for Episode 2 to be shown before removing
    // it.
    list->setCurrentRow(1);
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && service().videoFilePath() == show[1]; }));
    child<QPushButton>("buttonQueueRemove")->click();
    EXPECT_EQ(items(list), (QStringList{"Episode 10.mp4", "Extra.mp4"}));
    // Row 1 is now taken by Extra.mp4, and it must really be opened, not just highlighted.
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && service().videoFilePath() == extra[0]; }));
    EXPECT_EQ(child<QLineEdit>("lineEditVideo")->text().toStdString(), extra[0].string());
}

// The next entry starts by itself when one played to its end, not after a stop; untick "Play
// the next file" and it does not, and the choice is kept.
TEST_F(QueueWindowTest, TheNextEntryFollowsOnFinishedButNotAfterAStop) {
    const auto show = films({"Episode 1.mp4", "Episode 2.mp4", "Episode 3.mp4"});
    ASSERT_NO_FATAL_FAILURE(open({root() / "Show"}, show[0]));
    auto* playNext = child<QCheckBox>("checkBoxPlayNext");
    EXPECT_EQ(playNext->text(), "Play the next file");
    EXPECT_TRUE(playNext->isChecked()) << "on by default";

    streamQueue();
    ASSERT_TRUE(plays(1, "Episode 1"));
    // The status line gives the place in the queue and its length, counted from 1.
    EXPECT_TRUE(waitFor([&] { return statusLine() == "Streaming 1/3 Episode 1 (Playing)"; })) << statusLine().toStdString();
    receiver->setPlayerState("IDLE");  // played to its end
    ASSERT_TRUE(plays(2, "Episode 2"));
    EXPECT_TRUE(waitFor([&] { return statusLine() == "Streaming 2/3 Episode 2 (Playing)"; })) << statusLine().toStdString();
    EXPECT_EQ(child<QListWidget>("listQueue")->currentRow(), 1);

    child<QPushButton>("buttonStop")->click();
    // Both are awaited: the message shows that the button reached the receiver, and the state that
    // the interface knows playback is over. The quiet time starts only then.
    ASSERT_TRUE(waitFor([&] { return !receiver->received(NS_MEDIA, "STOP").empty() && !media().isPlaying(); }));
    // The condition is never true, so this runs the event loop for the full time. A wrongly
    // started next entry would be loaded within it and raise the count.
    test::processEventsUntil([] { return false; }, 1500ms);
    EXPECT_EQ(loads(), 2u) << "nothing follows a stop";

    playNext->click();
    EXPECT_FALSE(services().settings.playNextFile());
    // Read back from the file, since the settings object alone would not show that the choice was
    // saved.
    EXPECT_EQ(nlohmann::json::parse(test::readFile(services().settings.settingsFilePath()))["playNextFile"], false);
    child<QPushButton>("buttonPrevious")->click();  // the stopped receiver plays the entry before
    ASSERT_TRUE(plays(3, "Episode 1"));
    receiver->setPlayerState("IDLE");
    test::processEventsUntil([] { return false; }, 1500ms);
    EXPECT_EQ(loads(), 3u) << "unticked, nothing follows the end";

    // The old window goes before the new one is built on the same services. The box is ticked by
    // default, so finding it unticked shows that the new window took the stored choice.
    mainWindow.reset();
    mainWindow = std::make_unique<MainWindowViewModel>(uiServices());
    EXPECT_FALSE(child<QCheckBox>("checkBoxPlayNext")->isChecked());
}

TEST_F(QueueWindowTest, NextAndPreviousFromThePanelAndTheMediaControls) {
    const auto show = films({"Episode 1.mp4", "Episode 2.mp4", "Episode 3.mp4"});
    ASSERT_NO_FATAL_FAILURE(open({root() / "Show"}, show[0]));
    // A second set of controls beside the window, sharing its settings, its cast controller and,
    // through a pointer, its queue. What one side does to the queue must show on the other.
    MprisCastController mpris(services().settings, services().castController);
    mpris.setQueue(&service().queue());
    streamQueue();
    ASSERT_TRUE(plays(1, "Episode 1"));
    EXPECT_TRUE(mpris.canGoNext());
    // At the first entry there is nothing before it, and the panel's own button must agree with
    // the media controls.
    EXPECT_FALSE(mpris.canGoPrevious());
    EXPECT_FALSE(child<QPushButton>("buttonPrevious")->isEnabled());
    EXPECT_TRUE(waitFor([&] { return mpris.metadata().title == "1/3 Episode 1"; })) << mpris.metadata().title;

    child<QPushButton>("buttonNext")->click();
    ASSERT_TRUE(plays(2, "Episode 2"));
    mpris.next();
    ASSERT_TRUE(plays(3, "Episode 3"));
    EXPECT_FALSE(mpris.canGoNext());
    // The media controls answer from the queue at once, while the panel's button may change only
    // after an event, so this one is polled.
    EXPECT_TRUE(waitFor([&] { return !child<QPushButton>("buttonNext")->isEnabled(); }));
    EXPECT_TRUE(waitFor([&] { return mpris.metadata().title == "3/3 Episode 3"; })) << mpris.metadata().title;
    mpris.previous();
    ASSERT_TRUE(plays(4, "Episode 2"));
    child<QPushButton>("buttonPrevious")->click();
    ASSERT_TRUE(plays(5, "Episode 1"));
    // Going back to an entry that has played before starts it from the beginning. A LOAD without
    // the field counts as 0.
    EXPECT_TRUE(lastLoad().value("currentTime", 0.0) == 0.0);
    // The controller holds only a pointer to the queue, so it is detached before the test ends.
    mpris.setQueue(nullptr);
}

// Next pressed several times while one entry starts: one load at a time, the last entry asked
// plays. Presses together start only that one; a press while an entry is being converted ends
// that conversion, and the entry is never loaded.
TEST_F(QueueWindowTest, NextPressedQuicklyPlaysTheLastEntryAskedWithOneLoadAtATime) {
    auto show = films({"Episode 1.mp4", "Episode 3.mp4", "Episode 4.mp4"});
    // Put at index 1, so the queue runs 1, 2, 3, 4 and only Episode 2 has to be converted before
    // it can play.
    show.insert(show.begin() + 1, films({"Episode 2.mkv"}, "Show", test::convertedVideoClip(20.0))[0]);
    ASSERT_NO_FATAL_FAILURE(open(show, show[0]));
    streamQueue();
    ASSERT_TRUE(plays(1, "Episode 1"));

    // Three presses from index 0 ask for 1, 2 and 3. Only the last, Episode 4, may be loaded, so
    // the second load is already that one.
    press("buttonNext", 3);
    ASSERT_TRUE(plays(2, "Episode 4"));
    // Gives a late load of Episode 2 or 3 time to appear before the whole list is compared.
    test::processEventsUntil([] { return false; }, 1500ms);
    EXPECT_EQ(loadedTitles(), (std::vector<std::string>{"Episode 1", "Episode 4"}));
    EXPECT_EQ(service().queue().current(), 3u);

    // Back to the entry that is converted whole before it plays; Next while it is.
    press("buttonPrevious", 2);
    // Two steps back from index 3 lead to index 1, Episode 2. The wait ends while its conversion
    // is running and less than half done, so the press that follows falls in the middle of it. The
    // percentage may be absent and is checked before it is read.
    ASSERT_TRUE(waitFor([&] {
        const UiEvent& event = uiServices().uiStateService.uiEvent();
        return event.state == UiState::AvProcessing && !event.progress.complete && event.progress.percentage &&
               *event.progress.percentage < 50;
    }));
    press("buttonNext", 1);
    ASSERT_TRUE(plays(3, "Episode 3"));
    test::processEventsUntil([] { return false; }, 1500ms);
    // Episode 2 is missing from the list: its conversion was ended by the press and it never
    // reached the receiver.
    EXPECT_EQ(loadedTitles(), (std::vector<std::string>{"Episode 1", "Episode 4", "Episode 3"}));
    EXPECT_TRUE(waitFor([&] { return statusLine() == "Streaming 3/4 Episode 3 (Playing)"; })) << statusLine().toStdString();
}

// Disconnect pressed right after Next: the entry asked does not start on the receiver after all.
TEST_F(QueueWindowTest, DisconnectRightAfterNextStartsNothing) {
    const auto show = films({"Episode 1.mp4", "Episode 2.mp4"});
    ASSERT_NO_FATAL_FAILURE(open(show, show[0]));
    streamQueue();
    ASSERT_TRUE(plays(1, "Episode 1"));

    // Both clicks come without any event processing between them, so Disconnect arrives while the
    // change to Episode 2 is still under way.
    press("buttonNext", 1);
    press("buttonDisconnect", 1);
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle; }));
    // Idle may be reached before a leftover start would get through, so the loads are compared
    // only after two more seconds.
    test::processEventsUntil([] { return false; }, 2s);
    EXPECT_EQ(loadedTitles(), (std::vector<std::string>{"Episode 1"}));
    EXPECT_EQ(state(), UiState::Idle);
}

// The segments made ahead for an entry that does not play next go: when another entry is
// chosen, and when the stream ends without it.
TEST_F(QueueWindowTest, SegmentsMadeAheadGoWithAnEntryThatDoesNotPlay) {
    // Switched on before anything is opened, as the segments this test looks for are made only
    // when playing during conversion is allowed.
    services().settings.setPlayWhileConverting(true);
    const auto played = films({"Episode 1.mp4", "Episode 3.mp4"});
    const auto cut = films({"Episode 2.mkv", "Episode 4.mkv"}, "Show", test::smallClip(test::segmentableClip(12.0)));
    // The two kinds take turns: 1 and 3 play as they are, 2 and 4 are cut into segments. Each film
    // played here is therefore followed by one that can be prepared ahead.
    ASSERT_NO_FATAL_FAILURE(open({played[0], cut[0], played[1], cut[1]}, played[0]));
    streamQueue();
    ASSERT_TRUE(plays(1, "Episode 1"));
    ASSERT_TRUE(waitFor([&] { return segmentFolders().size() == 1; })) << "Episode 2 made ahead";
    // Remembered by its path, since the number of folders will be one again after Episode 4 has
    // been prepared.
    const fs::path second = segmentFolders()[0];

    // Two presses go from index 0 to 2 and pass over Episode 2, whose segments are now of no use.
    press("buttonNext", 2);
    ASSERT_TRUE(plays(2, "Episode 3"));
    ASSERT_TRUE(waitFor([&] {
        const auto folders = segmentFolders();
        // Checks two things at once: the folder of Episode 2 is gone, and another has taken its
        // place. A count of 1 alone would hold even if nothing had changed.
        return folders.size() == 1 && folders[0] != second;
    })) << second << " stays";  // and Episode 4 is made ahead
    const fs::path fourth = segmentFolders()[0];

    child<QPushButton>("buttonDisconnect")->click();
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle; }));
    // Episode 4 was next but will not play now, so its segments must go as well, after the state
    // has already become Idle.
    EXPECT_TRUE(waitFor([&] { return segmentFolders().empty(); })) << fourth << " stays";
}

// Next from the media controls over the session bus, as a desktop's media keys send it.
TEST_F(QueueWindowTest, NextFromTheSessionBusPlaysTheNextEntry) {
    // The bus is declared first, so it is there when the overlay is made and outlives it at the
    // end of the test.
    test::DbusSession bus;
    MediaOverlayMpris overlay(services().settings, services().castController);
    services().castEventObserver.registerListener(&overlay, [&](const CastState& s) { overlay.onCastEvent(s); });
    overlay.setQueue(&service().queue());
    service().queueObserver().registerListener(&overlay, [&](const MediaQueue&) { overlay.onQueueChanged(); });
    // run() stays in its loop until stop() is called, so it gets its own thread while this one
    // goes on running the window's event loop.
    std::thread loop([&] { overlay.run(); });
    // Each question goes over a connection of its own, so the property is read as another program
    // on the bus would read it, not from the overlay object.
    const auto can = [](const std::string& property) {
        auto connection = sdbus::createSessionBusConnection();
        auto player = sdbus::createProxy(*connection, "org.mpris.MediaPlayer2.welmo", MprisService::OBJECT_PATH);
        return player->getProperty(property).onInterface(MprisService::PLAYER_INTERFACE).get<bool>();
    };

    const auto show = films({"Episode 1.mp4", "Episode 2.mp4"});
    ASSERT_NO_FATAL_FAILURE(open(show, show[0]));
    streamQueue();
    ASSERT_TRUE(plays(1, "Episode 1"));
    EXPECT_TRUE(can("CanGoNext"));
    EXPECT_FALSE(can("CanGoPrevious"));
    test::ProcessOptions playerctl;
    playerctl.args = {"--player=welmo", "next"};
    playerctl.timeout = 10s;
    // This thread is held until playerctl exits, so the call has to be answered on the overlay's
    // thread. The window then plays the next entry once its event loop runs again in plays().
    EXPECT_EQ(test::runProcess("/usr/bin/playerctl", playerctl).exitCode, 0);
    EXPECT_TRUE(plays(2, "Episode 2"));
    EXPECT_FALSE(can("CanGoNext"));
    EXPECT_TRUE(can("CanGoPrevious"));

    // The loop must be ended and its thread joined first, as a thread still joinable when it is
    // destroyed ends the program. Then the listeners go, since they hold a reference to the
    // overlay.
    overlay.stop();
    loop.join();
    service().queueObserver().unregisterListener(&overlay);
    overlay.setQueue(nullptr);
    services().castEventObserver.unregisterListener(&overlay);
}

// A file cast again is asked about where it stopped: Resume loads it there, Start over from the
// beginning. The position is kept when the window closes.
TEST_F(QueueWindowTest, AFileCastAgainAsksWhetherToResume) {
    const auto film = films({"Film.mp4"})[0];
    // A separate object from the one the window uses. The two meet only in the state file, so what
    // is written through one can be read through the other.
    ResumePositions positions;
    EXPECT_EQ(positions.stateFile(), root() / "home" / ".local" / "state" / "welmo" / "positions.json");
    const struct {
        const char* name;
        QMessageBox::StandardButton answer;
        double currentTime;
    } cases[] = {{"Resume", QMessageBox::Yes, 100}, {"Start over", QMessageBox::No, 0}};
    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again in each round, because playing the film in the round before may have changed
        // or removed the stored position.
        positions.remember(film, Seconds(100), Seconds(600));
        mainWindow->videoSettingsViewModel().openVideoFile(QString::fromStdString(film.string()));
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && service().videoFilePath() == film; }));
        // The answer has to be arranged before streaming starts, as the question comes up during
        // that and waits for a button.
        auto question = test::respondToDialog(test::DialogResponse::button(c.answer), "Resume", 30s);
        streamQueue();
        ASSERT_TRUE(plays(++count, "Film"));
        ASSERT_TRUE(question->shown);
        // 100 seconds are one minute and 40 seconds.
        EXPECT_EQ(question->text, "Resume from 00:01:40?");
        EXPECT_EQ(question->defaultButton, QDialogButtonBox::Yes);
        // Resume must send 100 to the receiver. Starting over may send 0 or leave the field out,
        // and both read as 0 here.
        EXPECT_EQ(lastLoad().value("currentTime", 0.0), c.currentTime);
        child<QPushButton>("buttonDisconnect")->click();
        ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle; }));
    }

    // Where it stands when the window closes is kept.
    positions.forget(film);
    mainWindow->videoSettingsViewModel().openVideoFile(QString::fromStdString(film.string()));
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && service().videoFilePath() == film; }));
    streamQueue();
    ASSERT_TRUE(plays(++count, "Film"));
    // Paused first, so that the position stands still at 150 and can be compared exactly.
    receiver->setPlayerState("PAUSED");
    receiver->setPosition(150);
    // The position saved is the one the interface knows, so closing must wait until 150 has
    // arrived there.
    ASSERT_TRUE(waitFor([&] { return media().isPaused() && Seconds(media().currentTime).value() == 150; }));
    UiEvent closing;
    closing.state = UiState::Closing;
    closing.progress.complete = false;
    // Announces the closing without closing the window, which lets the test look at the saved
    // position while the services are still up.
    uiServices().uiEventObserver.notify(closing);
    EXPECT_EQ(positions.position(film), std::optional<TimeUnit>(Seconds(150)));
}

TEST_F(QueueWindowTest, TheComputerStaysAwakeWhileTheWindowStreams) {
    // The private bus comes before the login manager that is offered on it, and both before
    // streaming, when the lock is asked for.
    test::PrivateSystemBus system;
    test::FakeLoginManager login;
    const auto film = films({"Film.mp4"})[0];
    mainWindow->videoSettingsViewModel().openVideoFile(QString::fromStdString(film.string()));
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle && service().videoFilePath() == film; }));
    streamQueue();
    ASSERT_TRUE(plays(1, "Film"));
    ASSERT_TRUE(waitFor([&] { return uiServices().sleepInhibitor.held(); }));
    // Comparing the whole list also shows that the lock was taken once only. The parts are what is
    // held off, who asks, why, and the mode; block keeps the computer from sleeping for as long as
    // the lock is held.
    EXPECT_EQ(login.calls(), std::vector<std::string>{"sleep:idle|Welmo|Casting to Fake TV|block"});
    child<QPushButton>("buttonDisconnect")->click();
    ASSERT_TRUE(waitFor([&] { return state() == UiState::Idle; }));
    // Checked on both sides: the login manager has seen its first lock let go, and the window no
    // longer counts itself as holding one.
    EXPECT_TRUE(waitFor([&] { return login.released(0) && !uiServices().sleepInhibitor.held(); }));
}

}  // namespace
}  // namespace welmo
