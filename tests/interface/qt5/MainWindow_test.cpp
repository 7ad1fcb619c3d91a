#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <gtest/gtest.h>

#include "InterfaceFixture.h"
#include "welmo/interface/qt5/viewModel/AboutViewModel.h"
#include "welmo/interface/qt5/viewModel/MediaControlViewModel.h"
#include "welmo/interface/qt5/viewModel/StatusBarViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoPreviewViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"

namespace welmo {
namespace {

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

TEST_F(MainWindowTest, MenuHoldsReceiverAudioThenAboutThenExit) {
    EXPECT_EQ(test::child<QMenu>(mainWindow->view(), "menuApplication")->title(), "&Application");
    const auto actions = test::child<QMenu>(mainWindow->view(), "menuApplication")->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Receiver audio");
    EXPECT_EQ(actions[0]->menu(), test::child<QMenu>(mainWindow->view(), "menuReceiverAudio"));
    EXPECT_EQ(actions[1]->text(), "&About");
    EXPECT_EQ(actions[2]->text(), "E&xit");
    EXPECT_TRUE(actions[1]->shortcut().isEmpty());
    EXPECT_TRUE(actions[2]->shortcut().isEmpty());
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

}  // namespace
}  // namespace welmo
