/*
 * Builds the column of controls for a LidarVisualizer and passes each change straight on to it.
 * The widgets take their starting values from the view, and only afterwards are the signals
 * connected, so building the column changes nothing in the view. Later changes run one way, from
 * control to view: a setting changed on the view directly is not reflected here. Saving asks for a
 * path, grabs the view and reports the outcome by a signal or a warning box.
 */
#include "scan/view/scan_view_controls.h"

#include "scan/view/lidar_visualizer.h"
#include "scan/view/scan_palette.h"
#include "session/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>

// The view is not owned, must not be null (it is read at once) and has to outlive these controls,
// since the handlers keep using the pointer.
ScanViewControls::ScanViewControls(LidarVisualizer* view, std::function<Dialogs&()> dialogs, QWidget* parent)
    : QWidget(parent),
      view_(view),
      dialogs_(std::move(dialogs))
{
    // One narrow column, top to bottom (the order Tab takes), so that it
    // stands beside the view and leaves the width to the tab's other pane.
    auto* grid = new QGridLayout(this);
    // No margins of its own, so the column lines up with whatever layout holds it.
    grid->setContentsMargins(0, 0, 0, 0);

    persistence_check_ = new QCheckBox(QStringLiteral("Persistence"));
    persistence_check_->setToolTip(QStringLiteral("Show the last full revolution instead of the latest scan only"));
    persistence_check_->setChecked(view_->persistence());
    grid->addWidget(persistence_check_, 0, 0, Qt::AlignLeft);

    fade_check_ = new QCheckBox(QStringLiteral("Fade"));
    fade_check_->setToolTip(QStringLiteral("With persistence: draw points fainter the longer ago they were measured"));
    fade_check_->setChecked(view_->fade());
    // Fading has an effect only together with persistence, so the box is greyed out without it;
    // the toggled handler below keeps this in step. Its tick is kept while disabled.
    fade_check_->setEnabled(view_->persistence());
    grid->addWidget(fade_check_, 1, 0, Qt::AlignLeft);

    freeze_check_ = new QCheckBox(QStringLiteral("Freeze"));
    freeze_check_->setToolTip(QStringLiteral("Keep showing the current points; new scans are counted but not drawn"));
    freeze_check_->setChecked(view_->frozen());
    grid->addWidget(freeze_check_, 2, 0, Qt::AlignLeft);

    palette_combo_ = new QComboBox;
    palette_combo_->setToolTip(QStringLiteral("Colours of the points by intensity (Viridis and Cividis read well "
                                              "with colour blindness)"));
    palette_combo_->setAccessibleName(QStringLiteral("Palette"));
    // Relies on the palettes being numbered 0 to SCAN_PALETTE_COUNT - 1 without gaps. A palette
    // added to the enum appears here only once that count is raised.
    for (int i = 0; i < SCAN_PALETTE_COUNT; ++i)
        palette_combo_->addItem(palette_name(ScanPalette(i)), i);
    // Items were added in enum order, so a palette's value is also its index; sorting or
    // regrouping the list would need a findData lookup instead.
    palette_combo_->setCurrentIndex(int(view_->palette()));
    auto* palette_label = new QLabel(QStringLiteral("Colours:"));
    palette_label->setBuddy(palette_combo_);
    palette_label->setObjectName(QStringLiteral("palette_label"));
    grid->addWidget(palette_label, 3, 0, Qt::AlignLeft);
    grid->addWidget(palette_combo_, 4, 0, Qt::AlignLeft);

    reset_view_button_ = new QPushButton(QStringLiteral("Reset View"));
    reset_view_button_->setToolTip(QStringLiteral("Undo zoom and pan (wheel or +/\u2212 zooms, dragging or the "
                                                  "arrow keys pan, 0 resets)"));
    grid->addWidget(reset_view_button_, 5, 0, Qt::AlignLeft);

    save_image_button_ = new QPushButton(QStringLiteral("Save Image…"));
    save_image_button_->setToolTip(QStringLiteral("Save the view as a PNG image"));
    grid->addWidget(save_image_button_, 6, 0, Qt::AlignLeft);

    // Needs a lambda because one toggle drives two things: the view's mode and whether the fade
    // box can be used.
    connect(persistence_check_, &QCheckBox::toggled, this, [this](bool on) {
        view_->set_persistence(on);
        fade_check_->setEnabled(on);
    });
    connect(fade_check_, &QCheckBox::toggled, view_, &LidarVisualizer::set_fade);
    connect(freeze_check_, &QCheckBox::toggled, view_, &LidarVisualizer::set_frozen);
    // QOverload picks the int signal, which Qt 5 also offers with a QString. The palette comes
    // from the item's data, not its position.
    connect(palette_combo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int index) { view_->set_palette(ScanPalette(palette_combo_->itemData(index).toInt())); });
    connect(reset_view_button_, &QPushButton::clicked, view_, &LidarVisualizer::reset_view);
    // The button ignores the bool result; success is announced by image_saved.
    connect(save_image_button_, &QPushButton::clicked, this, &ScanViewControls::save_image);

    persistence_check_->setObjectName(QStringLiteral("persistence_check"));
    fade_check_->setObjectName(QStringLiteral("fade_check"));
    freeze_check_->setObjectName(QStringLiteral("freeze_check"));
    palette_combo_->setObjectName(QStringLiteral("palette_combo"));
    reset_view_button_->setObjectName(QStringLiteral("reset_view_button"));
    save_image_button_->setObjectName(QStringLiteral("save_image_button"));
}

bool ScanViewControls::save_image()
{
    const QString path =
        dialogs_().save_file(window(), QStringLiteral("Save Image"), QStringLiteral("PNG image (*.png)"));
    // An empty path means no file was chosen, so it ends quietly without a warning.
    if (path.isEmpty())
        return false;
    // Grabbed after the dialog returns, so the image shows the view as it is then, not as it was
    // when the button was pressed.
    const QImage image = view_->grab_image();
    // The explicit format writes PNG whatever suffix the path has.
    if (!image.save(path, "PNG")) {
        dialogs_().warning(this, QStringLiteral("Save Image"),
                           QStringLiteral("Could not write the image to %1.").arg(path));
        return false;
    }
    emit image_saved(path);
    return true;
}
