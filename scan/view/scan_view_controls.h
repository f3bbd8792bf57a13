#pragma once
// The controls under the scan view: persistence and its fade, freeze,
// the palette, resetting zoom and pan, and saving the view as a PNG image.

#include <QWidget>
#include <functional>

class Dialogs;
class LidarVisualizer;
class QCheckBox;
class QComboBox;
class QPushButton;

class ScanViewControls : public QWidget {
    Q_OBJECT
public:
    // `dialogs` gives the window's dialogs at the moment one is needed (tests
    // put in their own after the tab is built).
    ScanViewControls(LidarVisualizer* view, std::function<Dialogs&()> dialogs, QWidget* parent = nullptr);

    // Asks for a file name and writes the view there as a PNG image; a
    // failure to write is shown in a warning box. True when written.
    bool save_image();

signals:
    void image_saved(const QString& path);

private:
    LidarVisualizer* view_;
    std::function<Dialogs&()> dialogs_;
    QCheckBox* persistence_check_ = nullptr;
    QCheckBox* fade_check_ = nullptr;
    QCheckBox* freeze_check_ = nullptr;
    QComboBox* palette_combo_ = nullptr;
    QPushButton* reset_view_button_ = nullptr;
    QPushButton* save_image_button_ = nullptr;
};
