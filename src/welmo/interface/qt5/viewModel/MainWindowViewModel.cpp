/*
 * Builds the main window: creates the panels, puts their views into the window's layouts, fills
 * the application menu and accepts dropped files. After construction it acts through Qt
 * connections and one event filter: menu actions show dialogs, close the window or store the
 * receiver audio, while drops pass through DropFilter to _onDropEvent() and on to the video
 * settings panel. Some panels are handed a reference to one built earlier, so the order of
 * construction is fixed, and the destructor takes the panels down in reverse.
 */
#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"

#include <string>

#include <QActionGroup>
#include <QMenu>

#include "ui_MainWindowView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <functional>

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/AboutViewModel.h"
#include "welmo/interface/qt5/viewModel/MediaControlViewModel.h"
#include "welmo/interface/qt5/viewModel/QueueViewModel.h"
#include "welmo/interface/qt5/viewModel/StatusBarViewModel.h"
#include "welmo/interface/qt5/viewModel/SubtitleStyleViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoPreviewViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"
#include "welmo/interface/qt5/viewModel/taskbar/TaskbarViewModel.h"
#include "welmo/settings/Settings.h"

namespace welmo {

class MainWindowViewModel::View : public ViewBase<QMainWindow, Ui_MainWindowView> {
public:
    using ViewBase::ViewBase;
};

// Hands enter, move and drop events to one callback, whose result tells Qt whether the event is
// consumed; other events take the default path. The callback must not be reached once its captured
// object is going away, hence the removal in the destructor.
class MainWindowViewModel::DropFilter : public QObject {
public:
    explicit DropFilter(std::function<bool(QEvent*)> onEvent) : _onEvent(std::move(onEvent)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return _onEvent(event);
        default:
            return QObject::eventFilter(watched, event);
        }
    }

private:
    std::function<bool(QEvent*)> _onEvent;
};

MainWindowViewModel::MainWindowViewModel(UiServices& uiServices)
    : ViewModelBase(uiServices, new View()), _mainWindow(static_cast<View*>(view())) {
    _mainWindow->setWindowTitle(QString::fromStdString(services().settings.appName()));

    // The taskbar integration, the preview and the panels join here; the order of construction is
    // the order in which they hear of interface events.
    _taskbarViewModel = std::make_unique<TaskbarViewModel>(_mainWindow.get(), uiServices);
    _aboutViewModel = std::make_unique<AboutViewModel>(_mainWindow.get(), uiServices);
    _subtitleStyleViewModel = std::make_unique<SubtitleStyleViewModel>(_mainWindow.get(), uiServices);
    _videoPreviewViewModel = std::make_unique<VideoPreviewViewModel>(_mainWindow.get(), uiServices);
    // Takes the preview by reference and sets callbacks on it, so the preview has to exist first
    // and be destroyed later.
    _mediaControlViewModel =
        std::make_unique<MediaControlViewModel>(_mainWindow.get(), uiServices, *_videoPreviewViewModel);

    _mainWindow->layoutForPreview->addWidget(_videoPreviewViewModel->view());
    // Each call appends to the controls layout, so their order is the order on screen: media
    // controls, video settings, status bar.
    _addControlsViewModel(*_mediaControlViewModel);

    _videoSettingsViewModel = std::make_unique<VideoSettingsViewModel>(_mainWindow.get(), uiServices);
    _statusBarViewModel = std::make_unique<StatusBarViewModel>(_mainWindow.get(), uiServices);
    _addControlsViewModel(*_videoSettingsViewModel);
    _addControlsViewModel(*_statusBarViewModel);
    _queueViewModel = std::make_unique<QueueViewModel>(_mainWindow.get(), uiServices, *_videoSettingsViewModel);
    // Beside the preview, which keeps the spare width.
    _mainWindow->layoutPreviewAndQueue->addWidget(_queueViewModel->view());
    // Index 0 is the layout's first item. The queue was added without a stretch factor, so it gets
    // no share of the extra width.
    _mainWindow->layoutPreviewAndQueue->setStretch(0, 1);

    _addReceiverAudioMenu();
    QAction* subtitleStyle = new QAction(QStringLiteral("Subtitle style..."), _mainWindow->menuApplication);
    subtitleStyle->setObjectName(QStringLiteral("actionSubtitleStyle"));
    // Inserts right before About. The receiver audio menu went in the same way just above, so the
    // entries read Receiver audio, Subtitle style, About.
    _mainWindow->menuApplication->insertAction(_mainWindow->actionAbout, subtitleStyle);
    QObject::connect(subtitleStyle, &QAction::triggered, _mainWindow.get(), [this] { _subtitleStyleViewModel->show(); });
    QObject::connect(_mainWindow->actionExit, &QAction::triggered, _mainWindow.get(), &QMainWindow::close);
    QObject::connect(_mainWindow->actionAbout, &QAction::triggered, _aboutViewModel->view(), &QWidget::show);

    _mainWindow->menuApplication->addSection(QStringLiteral("Playback"));
    // The menu only lists these actions; they belong to the media control panel's view.
    _mainWindow->menuApplication->addActions(_mediaControlViewModel->playbackActions());

    _dropFilter = std::make_unique<DropFilter>([this](QEvent* event) { return _onDropEvent(event); });
    _mainWindow->installEventFilter(_dropFilter.get());
    // Without this Qt sends the window no drag events, and the filter would have nothing to
    // handle.
    _mainWindow->setAcceptDrops(true);
}

// Returns true on both paths, so the window itself does not handle these events after the filter.
bool MainWindowViewModel::_onDropEvent(QEvent* event) {
    auto* drop = static_cast<QDropEvent*>(event);  // the base of the enter and move events too
    const DroppedFiles files = drop->mimeData()->hasUrls() ? droppedFiles(drop->mimeData()->urls()) : DroppedFiles{};
    // Refusing shows the "no" cursor; nothing else happens.
    if (files.empty() || uiServices().uiStateService.uiEvent().state != UiState::Idle) {
        drop->ignore();
        return true;
    }
    // Enter and move events are only accepted, which tells the drag source that a drop is
    // possible; files open on the drop alone. The state is tested for each event, so a drag that
    // entered while idle is still refused if streaming starts before the button is let go.
    drop->acceptProposedAction();
    if (event->type() == QEvent::Drop) {
        _videoSettingsViewModel->openDroppedFiles(files);
    }
    return true;
}

MainWindowViewModel::~MainWindowViewModel() {
    // First of all, because the filter's callback uses the video settings panel: a drop arriving
    // after that panel is reset would call through a null pointer.
    _mainWindow->removeEventFilter(_dropFilter.get());
    // The panels go before the window that holds their views.
    _queueViewModel.reset();
    _statusBarViewModel.reset();
    _videoSettingsViewModel.reset();
    // Before the preview, since this panel's destructor still clears the callbacks it set there.
    _mediaControlViewModel.reset();
    _videoPreviewViewModel.reset();
    _subtitleStyleViewModel.reset();
    _aboutViewModel.reset();
    _taskbarViewModel.reset();
}

void MainWindowViewModel::_addReceiverAudioMenu() {
    QMenu* menu = new QMenu(QStringLiteral("Receiver audio"), _mainWindow->menuApplication);
    menu->setObjectName(QStringLiteral("menuReceiverAudio"));
    // Owned by the menu, which the application menu owns in turn, so both go with the window.
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    const std::string current = services().settings.receiverAudioCodec();
    const struct {
        const char* objectName;
        QString text;
        const char* codec;
    } choices[] = {
        {"actionReceiverAudioAc3", QStringLiteral("AC-3 (surround, needs a TV or AV receiver that decodes it)"), "ac3"},
        {"actionReceiverAudioAac", QStringLiteral("AAC (plays on every receiver)"), "aac"},
    };
    for (const auto& choice : choices) {
        QAction* action = menu->addAction(choice.text);
        action->setObjectName(QString::fromLatin1(choice.objectName));
        action->setCheckable(true);
        // Compares the text of the codec, not pointers. A saved codec that matches neither choice
        // leaves both unchecked.
        action->setChecked(current == choice.codec);
        group->addAction(action);
        // A copy for the lambda, which runs long after the local choices array is gone.
        const std::string codec = choice.codec;
        // triggered follows a user's choice and not setChecked(), so marking the current codec
        // never writes to the settings.
        QObject::connect(action, &QAction::triggered, menu,
                         [this, codec] { services().settings.setReceiverAudioCodec(codec); });
    }
    _mainWindow->menuApplication->insertMenu(_mainWindow->actionAbout, menu);
}

void MainWindowViewModel::_addControlsViewModel(const ViewModelBase& viewModel) {
    _mainWindow->layoutForControls->addWidget(viewModel.view());
}

}  // namespace welmo
