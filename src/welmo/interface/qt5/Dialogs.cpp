/*
 * Shows modal message boxes and reports the answer to a question as a bool. DialogQuestion keeps
 * one QMessageBox for its lifetime; a signal handler stores the clicked button, and display()
 * compares it with the positive one once the box has closed. The free functions build a box, show
 * it and discard it in one call.
 */
#include "welmo/interface/qt5/Dialogs.h"

namespace welmo {
namespace {

// A parentless box with no buttons of its own, so Qt gives it its single OK button.
void _dialogInformation(const QString& title, const QString& message, QMessageBox::Icon icon = QMessageBox::Information) {
    QMessageBox box(icon, title, message);
    box.exec();
}

}  // namespace

DialogQuestion::DialogQuestion(const QString& title, const QString& message, bool positiveDefault,
                               QMessageBox::Icon icon, ButtonId positiveButton, ButtonId negativeButton)
    : _positiveButton(positiveButton),
      _negativeButton(negativeButton),
      _msgBox(std::make_unique<QMessageBox>(icon, title, message,
                                            QMessageBox::StandardButtons(positiveButton | negativeButton))) {
    _msgBox->setDefaultButton(QMessageBox::StandardButton(positiveDefault ? _positiveButton : _negativeButton));
    // Escape and the window's close button answer negatively, whatever the pair of buttons.
    _msgBox->setEscapeButton(QMessageBox::StandardButton(_negativeButton));
    // With the box as context object, the connection lives no longer than the box.
    QObject::connect(_msgBox.get(), &QMessageBox::buttonClicked, _msgBox.get(),
                     [this](QAbstractButton* button) { _clicked = button; });
}

DialogQuestion::~DialogQuestion() = default;

void DialogQuestion::setButtonTexts(const QString& positive, const QString& negative) {
    _msgBox->button(QMessageBox::StandardButton(_positiveButton))->setText(positive);
    _msgBox->button(QMessageBox::StandardButton(_negativeButton))->setText(negative);
}

bool DialogQuestion::display() {
    // The same question can be shown again, so the earlier answer is cleared; otherwise closing
    // the box without a click could repeat it.
    _clicked = nullptr;
    _msgBox->exec();
    return _clicked != nullptr && _clicked == _msgBox->button(QMessageBox::StandardButton(_positiveButton));
}

void DialogQuestion::dismiss() {
    // display() blocks in exec(), whose own event loop still delivers events; that is how this
    // call can arrive on the same thread while the box is open.
    if (_msgBox->isVisible()) {
        _msgBox->close();
    }
}

// The temporary lives until display() has returned.
bool dialogQuestionOkCancel(const QString& title, const QString& message, bool positiveDefault) {
    return DialogQuestion(title, message, positiveDefault, QMessageBox::Question, QMessageBox::Ok, QMessageBox::Cancel)
        .display();
}

bool dialogQuestionYesNo(const QString& title, const QString& message, bool positiveDefault) {
    return DialogQuestion(title, message, positiveDefault, QMessageBox::Question, QMessageBox::Yes, QMessageBox::No)
        .display();
}

void dialogCriticalError(const QString& message) { _dialogInformation("CriticalError", message, QMessageBox::Critical); }

void dialogError(const QString& message) { _dialogInformation("Error", message, QMessageBox::Critical); }

void dialogWarning(const QString& message) { _dialogInformation("Warning", message, QMessageBox::Warning); }

}  // namespace welmo
