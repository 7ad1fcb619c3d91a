#pragma once

#include <chrono>
#include <functional>
#include <functional>
#include <memory>

#include <QDialogButtonBox>
#include <QList>
#include <QMessageBox>
#include <QString>

namespace welmo::test {

// What to do with a dialog once it is shown.
struct DialogResponse {
    enum class Kind { Button, Key, Close };
    Kind kind;
    int value = 0;

    // Clicks the standard button (QMessageBox and QDialogButtonBox values are the same).
    static DialogResponse button(QMessageBox::StandardButton id) { return {Kind::Button, int(id)}; }
    // Types the key into the dialog's focus widget (or the dialog itself).
    static DialogResponse key(Qt::Key key) { return {Kind::Key, int(key)}; }
    // Closes the window, as its close button does.
    static DialogResponse close() { return {Kind::Close, 0}; }
};

// What the driver saw of the dialog it answered. Filled in on the interface thread.
struct SeenDialog {
    bool shown = false;      // a matching dialog appeared before the timeout
    bool answered = false;   // the response could be applied (false: e.g. no such button; the
                             // dialog was then closed so that the test goes on)
    bool forcedClosed = false;  // the dialog was still open when the timeout passed after the
                                // response, and was closed by force so that the test goes on
    QString className;
    QString title;
    QString text;            // QMessageBox only
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QDialogButtonBox::StandardButton> buttons;  // in the order they are laid out
    QDialogButtonBox::StandardButton defaultButton = QDialogButtonBox::NoButton;
};

// Arms a bounded poll on the calling thread's event loop (the interface thread) that waits for a
// visible modal QMessageBox or QDialog whose title is `title` (any title when empty), records it
// and applies `response` once. Arm it before the code that opens the dialog: that code blocks in
// the dialog's own event loop, where the poll keeps running. When nothing appears within
// `timeout`, the poll ends and the result stays `shown == false`; a dialog that the response did
// not close within `timeout` is closed by force (`forcedClosed`). `onSeen`, when given, is called
// with the record just before the response is applied (useful when answering ends the process).
// Keep the result: the poll also ends when the last copy of it is dropped, so that a poll a test
// left armed never answers a dialog of a later test.
[[nodiscard]] std::shared_ptr<const SeenDialog> respondToDialog(DialogResponse response, const QString& title = {},
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                  std::function<void(const SeenDialog&)> onSeen = {});

// The visible modal dialogs now open (top-level widgets only).
QList<QWidget*> openModalDialogs();

}  // namespace welmo::test
