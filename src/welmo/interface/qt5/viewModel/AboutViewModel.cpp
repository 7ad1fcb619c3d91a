/*
 * Fills the about dialog once, at construction, from the application settings, then freezes its
 * size to fit that content.
 */
#include "welmo/interface/qt5/viewModel/AboutViewModel.h"

#include "ui_AboutView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <QLayout>
#include <QPixmap>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/settings/Settings.h"

namespace welmo {

class AboutViewModel::View : public ViewBase<QDialog, Ui_AboutViewModel> {
public:
    using ViewBase::ViewBase;
};

// The base receives the new View first, so the cast of view() back to that type holds.
AboutViewModel::AboutViewModel(QWidget* parent, UiServices& uiServices)
    : ViewModelBase(uiServices, new View(parent)), _view(static_cast<View*>(view())) {
    _view->hide();

    const Settings& settings = services().settings;
    const QPixmap logo(QString::fromStdString(settings.appIconPath().string()));
    // Without an aspect mode Qt stretches the logo to exactly this square.
    _view->labelLogo->setPixmap(logo.scaled(LOGO_SIZE, LOGO_SIZE));

    _view->labelAppName->setText(QString::fromStdString(settings.appName()));
    _view->labelAppVersion->setText(QString::fromStdString(settings.appVersion()));
    _view->labelAppDescription->setText(QStringLiteral("Cast movies (with subtitles) straight from your PC."));
    _view->labelAuthorName->setText(QString::fromStdString(settings.author()));
    _view->labelAuthorContact->setText(QString::fromStdString(settings.email()));

    // Makes the layout take in the texts and logo now, while the dialog is hidden, before its size
    // is read and fixed.
    _view->layout()->activate();
    _view->setFixedSize(_view->width(), _view->height());
}

}  // namespace welmo
