/*
 * Shows the media queue as a list and turns clicks into queue changes. Two listeners drive it: UI
 * events keep _idle up to date and queue changes call _refresh, which rebuilds the rows and the
 * button states from the queue. User actions go the other way, to the media control service or the
 * video settings, and do not edit the list themselves. _refreshing keeps a rebuild from being
 * taken for the user's choice.
 */
#include "welmo/interface/qt5/viewModel/QueueViewModel.h"

#include "ui_QueueView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <QStyle>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"
#include "welmo/settings/Settings.h"

namespace welmo {

class QueueViewModel::View : public ViewBase<QWidget, Ui_QueueView> {
public:
    using ViewBase::ViewBase;
};

QueueViewModel::QueueViewModel(QWidget* parent, UiServices& uiServices, VideoSettingsViewModel& videoSettingsViewModel)
    : ViewModelBase(uiServices, new View(parent)),
      _view(static_cast<View*>(view())),
      _videoSettingsViewModel(videoSettingsViewModel) {
    uiServices.uiEventObserver.registerListener(this, [this](const UiEvent& uiEvent) { _onUiEvent(uiEvent); });
    uiServices.mediaControlService.queueObserver().registerListener(this, [this](const MediaQueue&) { _refresh(); });

    QStyle* style = _view->style();
    _view->buttonQueueUp->setIcon(style->standardIcon(QStyle::SP_ArrowUp));
    _view->buttonQueueDown->setIcon(style->standardIcon(QStyle::SP_ArrowDown));
    _view->buttonQueueRemove->setIcon(style->standardIcon(QStyle::SP_TrashIcon));
    QObject::connect(_view->buttonQueueUp, &QPushButton::clicked, &_signalContext, [this] { _move(-1); });
    QObject::connect(_view->buttonQueueDown, &QPushButton::clicked, &_signalContext, [this] { _move(1); });
    QObject::connect(_view->buttonQueueRemove, &QPushButton::clicked, &_signalContext, [this] { _remove(); });
    QObject::connect(_view->listQueue, &QListWidget::currentRowChanged, &_signalContext,
                     [this](int row) { _onRowChosen(row); });
    // Set before the signal is connected, so that loading the value does not write it back to the
    // settings.
    _view->checkBoxPlayNext->setChecked(services().settings.playNextFile());
    QObject::connect(_view->checkBoxPlayNext, &QCheckBox::toggled, &_signalContext,
                     [this](bool on) { services().settings.setPlayNextFile(on); });
    _refresh();
}

QueueViewModel::~QueueViewModel() {
    // Both listeners capture this, so they have to go before the object does.
    uiServices().mediaControlService.queueObserver().unregisterListener(this);
    uiServices().uiEventObserver.unregisterListener(this);
}

void QueueViewModel::_onUiEvent(const UiEvent& uiEvent) {
    const bool idle = uiEvent.state == UiState::Idle;
    // Events that leave the idle flag as it was, such as progress reports, do not rebuild the
    // list.
    if (idle != _idle) {
        _idle = idle;
        _refresh();
    }
}

void QueueViewModel::_refresh() {
    const MediaQueue& queue = uiServices().mediaControlService.queue();
    const auto entries = queue.entries();
    const auto current = queue.current();
    // clear() and setCurrentRow() can emit currentRowChanged; without the flag, _onRowChosen would
    // open an entry on each redraw.
    _refreshing = true;
    _view->listQueue->clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        _view->listQueue->addItem(QString::fromStdString(entries[i].file.filename().string()));
    }
    _view->listQueue->setCurrentRow(current ? static_cast<int>(*current) : -1);
    _refreshing = false;
    _view->setVisible(entries.size() > 1);
    // While a stream is on its way or plays, the list shows where it is and stays as it is.
    _view->listQueue->setEnabled(_idle);
    // With three entries and row 2 chosen, up is enabled, but down is not, as 2 + 1 is not below
    // 3. With no row (-1) all three buttons are off.
    const int row = _view->listQueue->currentRow();
    _view->buttonQueueUp->setEnabled(_idle && row > 0);
    _view->buttonQueueDown->setEnabled(_idle && row >= 0 && row + 1 < _view->listQueue->count());
    _view->buttonQueueRemove->setEnabled(_idle && row >= 0);
}

void QueueViewModel::_onRowChosen(int row) {
    if (_refreshing || row < 0 || !_idle) {
        return;
    }
    _videoSettingsViewModel.openEntry(static_cast<std::size_t>(row));
}

void QueueViewModel::_move(int by) {
    const int row = _view->listQueue->currentRow();
    // Checked as a signed number before the casts below: row 0 moved by -1 gives -1, which as a
    // std::size_t would be a huge index.
    const int to = row + by;
    if (row < 0 || to < 0 || to >= _view->listQueue->count()) {
        return;
    }
    uiServices().mediaControlService.moveEntry(static_cast<std::size_t>(row), static_cast<std::size_t>(to));
}

void QueueViewModel::_remove() {
    const int row = _view->listQueue->currentRow();
    if (row < 0) {
        return;
    }
    MediaControlService& service = uiServices().mediaControlService;
    service.removeEntry(static_cast<std::size_t>(row));
    // The entry that takes its place is the one shown now.
    if (const auto current = service.queue().current()) {
        _videoSettingsViewModel.openEntry(*current);
    }
}

}  // namespace welmo
