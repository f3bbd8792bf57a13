#pragma once
// The controls of an open recording on the Data Stream tab: play/pause,
// step, speed, position, the time range to export, and closing the replay.
// Only widgets: attach() wires them to the replay they show; the tab shows
// the recording through its own counters and view.

#include <QGroupBox>

class ReplayController;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSlider;

class ReplayPanel : public QGroupBox {
    Q_OBJECT
public:
    // `name` is the recording's file name, `duration_s` its length.
    ReplayPanel(const QString& name, double duration_s, QWidget* parent = nullptr);

    // Play/Pause, Step, the speed and the position drive `replay`; the
    // panel shows its state, position, length and any notice.
    void attach(ReplayController& replay);

    // The speed chosen: a factor, or 0 for as fast as possible.
    double speed() const;
    void set_speed(double factor);
    // Shows the player's position (seconds) without seeking.
    void show_position(double seconds);
    void set_playing(bool playing);
    // The recording's length as far as it is loaded: the position and the
    // export range reach that far (an export range that ended at the end
    // follows it).
    void set_duration(double duration_s);
    // While the recording is still read, its range cannot be exported yet.
    void set_loading(bool loading);
    // A note under the controls (a truncated file's message), in red.
    void set_notice(const QString& text);

    QPushButton* play_btn = nullptr;
    QPushButton* step_btn = nullptr;
    QComboBox* speed_combo = nullptr;
    QSlider* position_slider = nullptr;  // milliseconds from the first datagram
    QLabel* position_label = nullptr;
    QDoubleSpinBox* export_from = nullptr;
    QDoubleSpinBox* export_to = nullptr;
    QPushButton* export_range_btn = nullptr;
    QPushButton* close_btn = nullptr;
    QLabel* notice_label = nullptr;

private:
    double duration_s_ = 0.0;
};
