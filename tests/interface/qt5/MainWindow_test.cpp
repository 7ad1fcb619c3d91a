#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"

#include <memory>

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

TEST_F(MainWindowTest, MenuHoldsAboutThenExit) {
    EXPECT_EQ(test::child<QMenu>(mainWindow->view(), "menuApplication")->title(), "&Application");
    const auto actions = test::child<QMenu>(mainWindow->view(), "menuApplication")->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "&About");
    EXPECT_EQ(actions[1]->text(), "E&xit");
    EXPECT_TRUE(actions[0]->shortcut().isEmpty());
    EXPECT_TRUE(actions[1]->shortcut().isEmpty());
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
