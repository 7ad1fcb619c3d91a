/*
 * Answers modal dialogs in tests from a repeating timer on the event loop, since the code that
 * opened the dialog is blocked until it closes. Ticks look for a matching dialog, record it and
 * apply the response once; later ticks watch until the dialog is gone or the time is up. The
 * callback holds the record only weakly, so the caller's copy decides how long the poll lives.
 */
#include "support/qt/DialogDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

namespace welmo::test {
namespace {

constexpr int POLL_INTERVAL_MS = 10;

// An empty title matches the first dialog listed, which is the active modal one when it is
// visible.
QWidget* findDialog(const QString& title) {
    for (QWidget* widget : openModalDialogs()) {
        if (title.isEmpty() || widget->windowTitle() == title) {
            return widget;
        }
    }
    return nullptr;
}

void record(QWidget* dialog, SeenDialog& seen) {
    seen.shown = true;
    seen.className = dialog->metaObject()->className();
    seen.title = dialog->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        seen.text = box->text();
        seen.icon = box->icon();
    }
    if (auto* buttonBox = dialog->findChild<QDialogButtonBox*>()) {
        // QDialogButtonBox::buttons() follows the layout order of the platform.
        for (QAbstractButton* button : buttonBox->buttons()) {
            seen.buttons.append(buttonBox->standardButton(button));
            auto* push = qobject_cast<QPushButton*>(button);
            if (push != nullptr && push->isDefault()) {
                seen.defaultButton = buttonBox->standardButton(button);
            }
        }
    }
}

// Returns false when no response was applied. True does not mean that the dialog closed, which the
// poll goes on to watch.
bool apply(QWidget* dialog, const DialogResponse& response) {
    switch (response.kind) {
        case DialogResponse::Kind::Button: {
            auto* buttonBox = dialog->findChild<QDialogButtonBox*>();
            QAbstractButton* button =
                buttonBox ? buttonBox->button(QDialogButtonBox::StandardButton(response.value)) : nullptr;
            if (button == nullptr || !button->isVisible()) {
                return false;
            }
            button->click();
            return true;
        }
        case DialogResponse::Kind::Key: {
            QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
            QTest::keyClick(target, Qt::Key(response.value));
            return true;
        }
        case DialogResponse::Kind::Close:
            dialog->close();
            return true;
    }
    return false;
}

void forceClose(QWidget* dialog) {
    if (dialog == nullptr) {
        return;
    }
    if (auto* modal = qobject_cast<QDialog*>(dialog)) {
        // done() ends the dialog without a close event, which the dialog could refuse.
        modal->done(QDialog::Rejected);
    } else {
        dialog->close();
    }
}

}  // namespace

QList<QWidget*> openModalDialogs() {
    QList<QWidget*> dialogs;
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal->isVisible()) {
        dialogs.append(modal);
    }
    // Modal windows beneath the active one are added after it, without listing it twice.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->isModal() && !dialogs.contains(widget)) {
            dialogs.append(widget);
        }
    }
    return dialogs;
}

std::shared_ptr<const SeenDialog> respondToDialog(DialogResponse response, const QString& title,
                                                  std::chrono::milliseconds timeout,
                                                  std::function<void(const SeenDialog&)> onSeen) {
    auto seen = std::make_shared<SeenDialog>();
    auto* timer = new QTimer(QCoreApplication::instance());
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(POLL_INTERVAL_MS);
    // Captured instead of `seen`, since a strong copy in the callback would keep the record alive
    // and the poll armed.
    std::weak_ptr<SeenDialog> weakSeen = seen;
    // Once answered, the dialog is watched until it has gone.
    auto answered = std::make_shared<QPointer<QWidget>>();
    auto finish = [timer] {
        timer->stop();
        // Deleted later, as this runs inside the timer's own signal.
        timer->deleteLater();
    };
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        std::shared_ptr<SeenDialog> held = weakSeen.lock();
        // The clock starts when the poll is armed and is not restarted, so finding the dialog and
        // watching it close share one timeout.
        const bool late = clock->elapsed() > timeout.count();
        if (!held) {
            finish();
            return;
        }
        if (held->shown) {
            // Null once the dialog has been deleted, so a dialog destroyed by its response is not
            // touched again.
            QWidget* dialog = answered->data();
            if (dialog == nullptr || !dialog->isVisible()) {
                finish();
            } else if (late) {
                held->forcedClosed = true;
                finish();
                forceClose(dialog);
            }
            return;
        }
        if (late) {
            finish();
            return;
        }
        QWidget* dialog = findDialog(title);
        if (dialog == nullptr) {
            return;
        }
        // Pause while the response runs: it may run nested event loops.
        timer->stop();
        record(dialog, *held);
        if (onSeen) {
            onSeen(*held);
        }
        *answered = dialog;
        held->answered = apply(dialog, response);
        if (!held->answered) {
            forceClose(answered->data());
        }
        // Resumes the ticks, which now find `shown` set and only watch the dialog, so the response
        // is not applied twice.
        timer->start();
    });
    timer->start();
    return seen;
}

}  // namespace welmo::test
