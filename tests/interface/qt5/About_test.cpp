/*
 * Checks the About dialog through its view model: the texts and logo it shows, its fixed size, and
 * that closing only hides it. The fixture builds the view model on a parent widget with the real
 * interface services, and the tests look up the labels by object name. Values that come from the
 * settings are compared with the settings, so a new version number needs no change here.
 */
#include "welmo/interface/qt5/viewModel/AboutViewModel.h"

#include <memory>

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "InterfaceFixture.h"
#include "welmo/Services.h"
#include "welmo/settings/Settings.h"

namespace welmo {
namespace {

class AboutTest : public test::InterfaceTest {
protected:
    // The base builds the services first, because uiServices() has nothing to return before that.
    void SetUp() override {
        test::InterfaceTest::SetUp();
        parent = std::make_unique<QWidget>();
        about = std::make_unique<AboutViewModel>(parent.get(), uiServices());
    }
    void TearDown() override {
        // The reverse of SetUp: the view model goes while its parent widget and the services still
        // exist, because a Qt parent deletes its children and the base tears the services down.
        about.reset();
        parent.reset();
        test::InterfaceTest::TearDown();
    }
    // The cast gives null for a view that is not a QDialog, so this relies on the view model using
    // one.
    QDialog& view() { return *qobject_cast<QDialog*>(about->view()); }

    std::unique_ptr<QWidget> parent;
    std::unique_ptr<AboutViewModel> about;
};

TEST_F(AboutTest, ShowsTheIdentityOfTheApplication) {
    EXPECT_FALSE(view().isVisible());
    EXPECT_EQ(view().windowTitle(), "About");
    EXPECT_TRUE(view().isModal());
    const Settings& settings = services().settings;
    // Names with a leading underscore are the captions; the same names without it are the values
    // beside them.
    const std::vector<std::pair<QLabel*, QString>> pairs = {
        {test::child<QLabel>(about->view(), "_labelAppName"), "Application:"},
        {test::child<QLabel>(about->view(), "_labelAppVersion"), "Version:"},
        {test::child<QLabel>(about->view(), "_labelAppDescription"), "Description:"},
        {test::child<QLabel>(about->view(), "_labelAuthorName"), "Author:"},
        {test::child<QLabel>(about->view(), "_labelAuthorContact"), "Contact:"},
    };
    for (const auto& [label, text] : pairs) {
        EXPECT_EQ(label->text(), text);
        EXPECT_TRUE(label->font().bold());
        // The mask keeps just the two flags of interest, so both must be set while other alignment
        // flags are ignored.
        EXPECT_EQ(label->alignment() & (Qt::AlignRight | Qt::AlignVCenter), Qt::AlignRight | Qt::AlignVCenter);
    }
    EXPECT_EQ(test::child<QLabel>(about->view(), "labelAppName")->text().toStdString(), settings.appName());
    EXPECT_EQ(test::child<QLabel>(about->view(), "labelAppVersion")->text().toStdString(), settings.appVersion());
    EXPECT_EQ(test::child<QLabel>(about->view(), "labelAppDescription")->text(), "Cast movies (with subtitles) straight from your PC.");
    EXPECT_EQ(test::child<QLabel>(about->view(), "labelAuthorName")->text().toStdString(), settings.author());
    EXPECT_EQ(test::child<QLabel>(about->view(), "labelAuthorContact")->text().toStdString(), settings.email());
    EXPECT_EQ(test::child<QLabel>(about->view(), "labelLogo")->pixmap(Qt::ReturnByValue).size(), QSize(128, 128));
}

TEST_F(AboutTest, HasAFixedSizeThatHoldsItsContent) {
    // Equal minimum and maximum sizes are what keep the user from resizing the dialog.
    EXPECT_EQ(view().minimumSize(), view().maximumSize());
    EXPECT_GE(view().width(), view().sizeHint().width());
    EXPECT_GE(view().height(), view().sizeHint().height());
    view().show();
    // Asks for 200 pixels more each way; Qt clamps the request to the maximum size, so the size
    // must stay as it was.
    view().resize(view().width() + 200, view().height() + 200);
    EXPECT_EQ(view().size(), view().minimumSize());
}

TEST_F(AboutTest, EveryWayOfClosingHidesItAndItShowsAgain) {
    const std::vector<std::pair<const char*, std::function<void()>>> closers = {
        {"Close button", [&] { test::child<QDialogButtonBox>(about->view(), "_buttonBox")->button(QDialogButtonBox::Close)->click(); }},
        {"Escape", [&] { QTest::keyClick(&view(), Qt::Key_Escape); }},
        {"window close", [&] { view().close(); }},
    };
    // The same dialog is used in each round, so showing it again also proves that the previous way
    // of closing did not destroy it.
    for (const auto& [name, close] : closers) {
        SCOPED_TRACE(name);
        view().show();
        ASSERT_TRUE(view().isVisible());
        close();
        EXPECT_FALSE(view().isVisible());
    }
    // Reads a label after the last close, to show that the content survives as well as the window.
    view().show();
    EXPECT_EQ(test::child<QLabel>(about->view(), "labelAppDescription")->text(), "Cast movies (with subtitles) straight from your PC.");
}

}  // namespace
}  // namespace welmo
