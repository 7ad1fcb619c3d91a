/*
 * Edits the subtitle style in a dialog with a live sample. Two paths run in opposite directions:
 * _showStyle sets the widgets from a style, and _onChange reads them back through _chosen, redraws
 * the sample, and passes the style to the settings and the cast controller. _showing separates the
 * two, so that filling the widgets is not taken for an edit. Background, edge and font are tied to
 * the style by position alone: a combo box index is an index into the matching array of
 * SubtitleStyle.
 */
#include "welmo/interface/qt5/viewModel/SubtitleStyleViewModel.h"

#include "ui_SubtitleStyleView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <algorithm>

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QGraphicsDropShadowEffect>
#include <QPalette>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/settings/Settings.h"

namespace welmo {

class SubtitleStyleViewModel::View : public ViewBase<QDialog, Ui_SubtitleStyleView> {
public:
    using ViewBase::ViewBase;
};

namespace {

// The grey of a film scene behind the sample.
const QColor SCENE_COLOR(0x50, 0x50, 0x50);

// Expects at least one character, as the first is replaced in place: "red" becomes "Red".
QString capitalised(const char* name) {
    QString text = QString::fromLatin1(name);
    text[0] = text[0].toUpper();
    return text;
}

}  // namespace

SubtitleStyleViewModel::SubtitleStyleViewModel(QWidget* parent, UiServices& uiServices)
    : ViewModelBase(uiServices, new View(parent)), _view(static_cast<View*>(view())) {
    _view->hide();

    for (const auto& color : SubtitleStyle::NAMED_COLORS) {
        // The name is only for display; the rgb text kept as item data is what _chosen reads and
        // _showStyle looks for.
        _view->comboBoxColor->addItem(capitalised(color.name), QString::fromLatin1(color.rgb));
    }
    // A text added, removed or moved here needs the same change in BACKGROUNDS, EDGES or FONTS,
    // otherwise a choice selects the wrong member.
    const struct {
        QComboBox* box;
        QStringList texts;
    } choices[] = {
        {_view->comboBoxBackground, {"None", "Box", "Half-transparent box"}},
        {_view->comboBoxEdge, {"None", "Outline", "Drop shadow"}},
        {_view->comboBoxFont, {"Sans-serif", "Serif", "Monospace"}},
    };
    for (const auto& choice : choices) {
        // In the order of the style's members.
        choice.box->addItems(choice.texts);
        // Connected after the items are added: the first item moves the index from -1 to 0, which
        // would already save a style.
        QObject::connect(choice.box, qOverload<int>(&QComboBox::currentIndexChanged), _view, [this] { _onChange(); });
    }
    QObject::connect(_view->comboBoxColor, qOverload<int>(&QComboBox::currentIndexChanged), _view,
                     [this] { _onChange(); });
    QObject::connect(_view->spinBoxSize, qOverload<int>(&QSpinBox::valueChanged), _view, [this] { _onChange(); });
    QObject::connect(_view->buttonBox, &QDialogButtonBox::rejected, _view, &QDialog::hide);

    QPalette scene = _view->frameScene->palette();
    scene.setColor(QPalette::Window, SCENE_COLOR);
    _view->frameScene->setPalette(scene);
    _showStyle(services().settings.subtitleStyle());
}

void SubtitleStyleViewModel::show() {
    // Read again on each opening, so the widgets match the settings as they are now.
    _showStyle(services().settings.subtitleStyle());
    _view->show();
    // Brings a dialog that is already open, but behind another window, to the front.
    _view->raise();
    _view->activateWindow();
}

// Each of the three combo boxes needs a selection: an index of -1 becomes a huge std::size_t, for
// which at() throws.
SubtitleStyle SubtitleStyleViewModel::_chosen() const {
    SubtitleStyle style;
    style.sizePercent = _view->spinBoxSize->value();
    style.color = _view->comboBoxColor->currentData().toString().toStdString();
    style.background = SubtitleStyle::BACKGROUNDS.at(static_cast<std::size_t>(_view->comboBoxBackground->currentIndex()));
    style.edge = SubtitleStyle::EDGES.at(static_cast<std::size_t>(_view->comboBoxEdge->currentIndex()));
    style.font = SubtitleStyle::FONTS.at(static_cast<std::size_t>(_view->comboBoxFont->currentIndex()));
    return style;
}

void SubtitleStyleViewModel::_showStyle(const SubtitleStyle& style) {
    // Without the flag the first setter would run _onChange while the other widgets still hold old
    // values, and that mixture would be saved and sent.
    _showing = true;
    _view->spinBoxSize->setValue(style.sizePercent);
    const QString rgb = QString::fromStdString(style.color);
    int color = _view->comboBoxColor->findData(rgb);
    // The added entry stays in the list, so the same colour is found the next time instead of
    // being added twice.
    if (color < 0) {
        // A colour given on the command line or in the file by its number.
        _view->comboBoxColor->addItem(rgb, rgb);
        color = _view->comboBoxColor->count() - 1;
    }
    _view->comboBoxColor->setCurrentIndex(color);
    // The reverse of the lookup in _chosen: the distance from the start of the array is the combo
    // box index.
    const auto indexOf = [](const auto& members, auto member) {
        return static_cast<int>(std::find(members.begin(), members.end(), member) - members.begin());
    };
    _view->comboBoxBackground->setCurrentIndex(indexOf(SubtitleStyle::BACKGROUNDS, style.background));
    _view->comboBoxEdge->setCurrentIndex(indexOf(SubtitleStyle::EDGES, style.edge));
    _view->comboBoxFont->setCurrentIndex(indexOf(SubtitleStyle::FONTS, style.font));
    _showing = false;
    // Called directly, as the widgets' signals were ignored above.
    _updateSample(style);
}

void SubtitleStyleViewModel::_updateSample(const SubtitleStyle& style) {
    QLabel* sample = _view->labelSample;
    QFont font = sample->font();
    switch (style.font) {
        // The style hint lets Qt pick a similar font where the platform has none by the family
        // name.
        case SubtitleStyle::Font::SansSerif: font.setFamily("sans-serif"); font.setStyleHint(QFont::SansSerif); break;
        case SubtitleStyle::Font::Serif: font.setFamily("serif"); font.setStyleHint(QFont::Serif); break;
        case SubtitleStyle::Font::Monospace: font.setFamily("monospace"); font.setStyleHint(QFont::Monospace); break;
    }
    // Multiplied before dividing, as these are integers: 75 % gives 20 * 75 / 100 = 15 pixels,
    // while 75 / 100 first would give 0.
    font.setPixelSize(SAMPLE_PIXEL_SIZE * style.sizePercent / 100);
    sample->setFont(font);

    QPalette palette = sample->palette();
    palette.setColor(QPalette::WindowText, QColor(QString::fromStdString(style.color)));
    switch (style.background) {
        case SubtitleStyle::Background::None: palette.setColor(QPalette::Window, Qt::transparent); break;
        case SubtitleStyle::Background::Box: palette.setColor(QPalette::Window, QColor(0, 0, 0)); break;
        case SubtitleStyle::Background::TranslucentBox: palette.setColor(QPalette::Window, QColor(0, 0, 0, 0x80)); break;
    }
    sample->setPalette(palette);

    if (style.edge == SubtitleStyle::Edge::None) {
        // Setting an effect, or null, makes Qt delete the one installed before, so repeated
        // changes do not pile up effects.
        sample->setGraphicsEffect(nullptr);
    } else {
        // An outline as a tight dark halo around the letters, a drop shadow below and to the right.
        auto* edge = new QGraphicsDropShadowEffect(sample);
        edge->setColor(Qt::black);
        const bool outline = style.edge == SubtitleStyle::Edge::Outline;
        edge->setBlurRadius(outline ? 4 : 3);
        edge->setOffset(outline ? 0 : 2);
        sample->setGraphicsEffect(edge);
    }
}

void SubtitleStyleViewModel::_onChange() {
    if (_showing) {
        return;
    }
    // One read of all widgets serves the sample, the settings and the receiver, so the three get
    // the same complete style even when one widget changed.
    const SubtitleStyle style = _chosen();
    _updateSample(style);
    services().settings.setSubtitleStyle(style);
    services().castController.setSubtitleStyle(style);
}

}  // namespace welmo
