#pragma once

#include <memory>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QString>

namespace welmo {

// One of Qt's standard message-box buttons (QMessageBox::StandardButton).
using ButtonId = int;

// A modal question with a positive and a negative answer that other code may withdraw while it
// is shown. All dialogs here are parentless, modal, and used on the interface thread only.
class DialogQuestion {
public:
    // The Enter key presses the positive button when `positiveDefault` is set, else the negative one.
    DialogQuestion(const QString& title, const QString& message, bool positiveDefault = false,
                   QMessageBox::Icon icon = QMessageBox::Question, ButtonId positiveButton = QMessageBox::Ok,
                   ButtonId negativeButton = QMessageBox::Cancel);
    ~DialogQuestion();

    DialogQuestion(const DialogQuestion&) = delete;
    DialogQuestion& operator=(const DialogQuestion&) = delete;

    // Names the two buttons in the question's own words ("Resume", "Start over").
    void setButtonTexts(const QString& positive, const QString& negative);

    // Shows the box modally; true only when the positive button was pressed. Closing the window,
    // Escape and `dismiss` all answer false.
    bool display();

    // Closes the box; a waiting `display` returns false. Does nothing when the box is not shown.
    void dismiss();

private:
    ButtonId _positiveButton;
    ButtonId _negativeButton;
    std::unique_ptr<QMessageBox> _msgBox;
    QPointer<QAbstractButton> _clicked;
};

bool dialogQuestionOkCancel(const QString& title, const QString& message, bool positiveDefault = false);
bool dialogQuestionYesNo(const QString& title, const QString& message, bool positiveDefault = false);

// Information boxes with a single OK button; each returns when the box is closed.
void dialogCriticalError(const QString& message);
void dialogError(const QString& message);
void dialogWarning(const QString& message);

}  // namespace welmo
