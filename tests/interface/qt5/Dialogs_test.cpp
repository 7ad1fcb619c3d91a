/*
 * Checks the modal question and message boxes: which answer each way of closing gives, which
 * buttons and default they show, and that a waiting question can be withdrawn. Showing a box
 * blocks until it closes, so a test arms respondToDialog or a timer first; these act from the
 * event loop that the box itself runs. What was seen is then read from the returned record once
 * the call is back.
 */
#include "welmo/interface/qt5/Dialogs.h"

#include <functional>
#include <string>

#include <QDialog>
#include <QTimer>
#include <gtest/gtest.h>

#include "support/qt/DialogDriver.h"
#include "support/qt/QtTestApp.h"

namespace welmo {
namespace {

using test::DialogResponse;
using test::respondToDialog;
using Button = QDialogButtonBox::StandardButton;

class DialogsTest : public test::QtTest {
protected:
    // Applies to each test of the fixture, so a box left behind fails the test that opened it and
    // not a later one.
    void TearDown() override { EXPECT_TRUE(test::openModalDialogs().isEmpty()) << "a dialog stayed open"; }
};

struct QuestionCase {
    std::string name;
    std::function<bool(const QString&, const QString&, bool)> ask;
    // True makes the positive button, OK or Yes, the default one; false makes it Cancel or No.
    bool positiveDefault;
    DialogResponse response;
    bool expected;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const QuestionCase& c, std::ostream* os) { *os << c.name; }

class QuestionTest : public DialogsTest, public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(QuestionTest, AnswersOnlyThePositiveButtonWithTrue) {
    const QuestionCase& c = GetParam();
    // Must come before the question, which does not return until something closes it.
    auto seen = respondToDialog(c.response);
    bool answer = c.ask("Media Processing", "Proceed?", c.positiveDefault);
    ASSERT_TRUE(seen->shown);
    EXPECT_TRUE(seen->answered);
    // Tells a box closed by the response from one that had to be closed by force, as the latter
    // could return the expected false too.
    EXPECT_FALSE(seen->forcedClosed) << "the response did not close the question";
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(seen->title, "Media Processing");
    EXPECT_EQ(seen->text, "Proceed?");
    EXPECT_EQ(seen->icon, QMessageBox::Question);
}

// Enter and Return follow the default button, so their result changes with the flag. Escape and
// closing the window give false even where the positive button is the default. The names become
// test names, so they must be unique and made of letters, digits or underscores.
const QuestionCase QUESTION_CASES[] = {
    {"OkCancelEnterChoosesCancel", dialogQuestionOkCancel, false, DialogResponse::key(Qt::Key_Enter), false},
    {"OkCancelReturnChoosesCancel", dialogQuestionOkCancel, false, DialogResponse::key(Qt::Key_Return), false},
    {"OkCancelOkClicked", dialogQuestionOkCancel, false, DialogResponse::button(QMessageBox::Ok), true},
    {"OkCancelCancelClicked", dialogQuestionOkCancel, false, DialogResponse::button(QMessageBox::Cancel), false},
    {"OkCancelWindowClosed", dialogQuestionOkCancel, false, DialogResponse::close(), false},
    {"OkCancelEscape", dialogQuestionOkCancel, true, DialogResponse::key(Qt::Key_Escape), false},
    {"OkCancelDefaultEnterChoosesOk", dialogQuestionOkCancel, true, DialogResponse::key(Qt::Key_Enter), true},
    {"YesNoYesClicked", dialogQuestionYesNo, false, DialogResponse::button(QMessageBox::Yes), true},
    {"YesNoNoClicked", dialogQuestionYesNo, true, DialogResponse::button(QMessageBox::No), false},
    {"YesNoEscape", dialogQuestionYesNo, true, DialogResponse::key(Qt::Key_Escape), false},
    {"YesNoWindowClosed", dialogQuestionYesNo, true, DialogResponse::close(), false},
    {"YesNoEnterChoosesNo", dialogQuestionYesNo, false, DialogResponse::key(Qt::Key_Enter), false},
};

INSTANTIATE_TEST_SUITE_P(Dialogs, QuestionTest, ::testing::ValuesIn(QUESTION_CASES),
                         [](const auto& info) { return info.param.name; });

TEST_F(DialogsTest, QuestionShowsExactlyItsTwoButtonsWithTheChosenDefault) {
    struct Case {
        std::function<bool(const QString&, const QString&, bool)> ask;
        bool positiveDefault;
        QList<Button> buttons;
        Button defaultButton;
    };
    const Case cases[] = {
        {dialogQuestionOkCancel, false, {Button::Ok, Button::Cancel}, Button::Cancel},
        {dialogQuestionOkCancel, true, {Button::Ok, Button::Cancel}, Button::Ok},
        {dialogQuestionYesNo, false, {Button::Yes, Button::No}, Button::No},
        {dialogQuestionYesNo, true, {Button::Yes, Button::No}, Button::Yes},
    };
    for (const Case& c : cases) {
        // Closing the window is enough here: the answer is ignored and only the buttons count.
        auto seen = respondToDialog(DialogResponse::close());
        c.ask("T", "M", c.positiveDefault);
        ASSERT_TRUE(seen->shown);
        QList<Button> shown = seen->buttons;
        // Both lists are sorted, so the test does not depend on the order in which the box reports
        // its buttons.
        std::sort(shown.begin(), shown.end());
        QList<Button> expected = c.buttons;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(seen->defaultButton, c.defaultButton);
    }
}

TEST_F(DialogsTest, DismissWithdrawsAWaitingQuestion) {
    DialogQuestion question("Abort", "Do you really want to abort current background task?");
    // Dismissed from the event loop that the shown box runs, as the status bar does.
    QTimer poll;
    // Counts only the ticks on which no dialog is open, because the first condition
    // short-circuits. At 10 ms a tick the limit is about 5 s; if no box appears, `ticks` ends at
    // 501 and the check below fails.
    int ticks = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!test::openModalDialogs().isEmpty() || ++ticks > 500) {
            // Stopped before dismissing, so that the timer cannot withdraw the question when it is
            // asked a second time.
            poll.stop();
            question.dismiss();
        }
    });
    poll.start(10);
    // Should dismiss leave the box open, it is closed by force and the test fails.
    bool forced = false;
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [&] {
        for (QWidget* dialog : test::openModalDialogs()) {
            forced = true;
            if (auto* box = qobject_cast<QDialog*>(dialog)) {
                box->done(QDialog::Rejected);
            }
        }
    });
    // 10 s in all: the 5 s that polling may take, and 5 s more for dismiss to have its effect.
    fallback.start(5000 + 500 * 10);
    // Blocks in the box's own event loop, which is where both timers fire. A withdrawn question
    // counts as a negative answer.
    EXPECT_FALSE(question.display());
    EXPECT_FALSE(forced) << "dismiss left the question open";
    EXPECT_LE(ticks, 500) << "the question was never shown";
    EXPECT_TRUE(test::openModalDialogs().isEmpty());

    // The same question can be asked again and answered.
    auto seen = respondToDialog(DialogResponse::button(QMessageBox::Ok));
    EXPECT_TRUE(question.display());
    EXPECT_TRUE(seen->shown);
}

TEST_F(DialogsTest, DismissOfAQuestionNotShownDoesNothing) {
    DialogQuestion question("Abort", "Sure?", false, QMessageBox::Warning, QMessageBox::Yes, QMessageBox::No);
    // Nothing is shown yet, and the call must not be remembered: the display below still has to
    // wait for its answer and return true for Yes.
    question.dismiss();
    auto seen = respondToDialog(DialogResponse::button(QMessageBox::Yes));
    EXPECT_TRUE(question.display());
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->icon, QMessageBox::Warning);
    // The third constructor argument is false, so the negative button, here No, is the default.
    EXPECT_EQ(seen->defaultButton, Button::No);
}

TEST_F(DialogsTest, InformationBoxesShowOneOkButtonAndReturnWhenClosed) {
    struct Case {
        std::function<void(const QString&)> show;
        QString title;
        QMessageBox::Icon icon;
        DialogResponse response;
    };
    // The critical and the ordinary error share an icon, so only the title tells them apart.
    // Closing the window and pressing Escape must end a box as well as the OK button does.
    const Case cases[] = {
        {dialogCriticalError, "CriticalError", QMessageBox::Critical, DialogResponse::button(QMessageBox::Ok)},
        {dialogError, "Error", QMessageBox::Critical, DialogResponse::button(QMessageBox::Ok)},
        {dialogWarning, "Warning", QMessageBox::Warning, DialogResponse::button(QMessageBox::Ok)},
        {dialogError, "Error", QMessageBox::Critical, DialogResponse::close()},
        {dialogWarning, "Warning", QMessageBox::Warning, DialogResponse::key(Qt::Key_Escape)},
    };
    for (const Case& c : cases) {
        auto seen = respondToDialog(c.response);
        // Takes only the message, since the title and icon belong to the function. It returns once
        // the box is closed.
        c.show("No devices could be found!");
        ASSERT_TRUE(seen->shown) << c.title.toStdString();
        EXPECT_TRUE(seen->answered);
        EXPECT_FALSE(seen->forcedClosed) << "the response did not close the box";
        EXPECT_EQ(seen->title, c.title);
        EXPECT_EQ(seen->icon, c.icon);
        EXPECT_EQ(seen->text, "No devices could be found!");
        EXPECT_EQ(seen->buttons, QList<Button>{Button::Ok});
    }
}

}  // namespace
}  // namespace welmo
