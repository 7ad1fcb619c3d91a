#pragma once

#include "welmo/interface/qt5/viewModel/ViewModelBase.h"
#include "welmo/settings/SubtitleStyle.h"

namespace welmo {

// "Subtitle style": the look of text subtitles on the receiver, with a sample drawn the same way
// on a dark scene. Each change is kept in the settings and goes to the receiver at once, so a
// stream playing with subtitles changes while the viewer watches. Built once, hidden, shown from
// the main window's menu; closing it only hides it.
class SubtitleStyleViewModel : public ViewModelBase {
public:
    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    // The sample's text size at 100 %, in pixels.
    static constexpr int SAMPLE_PIXEL_SIZE = 20;

    SubtitleStyleViewModel(QWidget* parent, UiServices& uiServices);

    void show();

private:
    SubtitleStyle _chosen() const;
    void _showStyle(const SubtitleStyle& style);
    void _updateSample(const SubtitleStyle& style);
    void _onChange();

    View* _view;
    // While the widgets are being set from a style, their signals change nothing.
    bool _showing = false;
};

}  // namespace welmo
