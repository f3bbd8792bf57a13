/*
 * Builds the controls of one replay and ties them to a ReplayController in both directions. User
 * input goes out as play, step, speed and seek calls; the controller's signals come back to set
 * the button text, position, length and notice. Code that moves the slider blocks its signals
 * first, because a value change there counts as a seek request. Nothing drives a replay until
 * attach() is called.
 */
#include "scan/tab/replay_panel.h"

#include "scan/record/replay_controller.h"
#include "ui/flow_layout.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

namespace {
// The speeds offered; 0 stands for as fast as possible.
constexpr double SPEEDS[] = {0.25, 0.5, 1, 2, 5, 10, 100, 0};
}  // namespace

ReplayPanel::ReplayPanel(const QString& name, double duration_s, QWidget* parent)
    : QGroupBox(QStringLiteral("Replay: %1").arg(name), parent),
      duration_s_(duration_s)
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(6, 3, 6, 3);
    auto* row = new FlowLayout;
    col->addLayout(row);
    auto pair = [row](QWidget* a, QWidget* b) { row->add_pair(a, b); };

    play_btn = new QPushButton(QStringLiteral("Play"));
    row->addWidget(play_btn);
    step_btn = new QPushButton(QStringLiteral("Step"));
    step_btn->setToolTip(QStringLiteral("Plays the next datagram alone and pauses"));
    row->addWidget(step_btn);
    speed_combo = new QComboBox;
    for (double s : SPEEDS)
        speed_combo->addItem(s > 0 ? QStringLiteral("%1\u00D7").arg(s) : QStringLiteral("As fast as possible"), s);
    speed_combo->setCurrentIndex(speed_combo->findData(1.0));
    pair(new QLabel(QStringLiteral("Speed:")), speed_combo);

    position_slider = new QSlider(Qt::Horizontal);
    position_slider->setMinimumWidth(160);
    position_slider->setToolTip(QStringLiteral("Position in the recording: drag to seek"));
    position_label = new QLabel;
    // Fixed, so a new position repaints the label alone.
    position_label->setFixedWidth(
        position_label->fontMetrics().horizontalAdvance(QStringLiteral("00000.0 / 00000.0 s")));
    pair(position_slider, position_label);

    export_from = new QDoubleSpinBox;
    export_to = new QDoubleSpinBox;
    for (QDoubleSpinBox* b : {export_from, export_to}) {
        b->setDecimals(1);
        b->setSuffix(QStringLiteral(" s"));
    }
    // A negative length gets set_duration past its equality check and makes it put the export end
    // at the recording's end.
    duration_s_ = -1.0;
    set_duration(duration_s);
    pair(new QLabel(QStringLiteral("Export from:")), export_from);
    pair(new QLabel(QStringLiteral("to:")), export_to);
    export_range_btn = new QPushButton(QStringLiteral("Export Range\u2026"));
    row->addWidget(export_range_btn);
    close_btn = new QPushButton(QStringLiteral("Close Replay"));
    row->addWidget(close_btn);

    notice_label = new QLabel;
    notice_label->setStyleSheet(QStringLiteral("color: red;"));
    notice_label->setWordWrap(true);
    notice_label->hide();
    col->addWidget(notice_label);

    play_btn->setObjectName(QStringLiteral("replay_play_btn"));
    step_btn->setObjectName(QStringLiteral("replay_step_btn"));
    speed_combo->setObjectName(QStringLiteral("replay_speed_combo"));
    position_slider->setObjectName(QStringLiteral("replay_position_slider"));
    position_label->setObjectName(QStringLiteral("replay_position_label"));
    export_from->setObjectName(QStringLiteral("replay_export_from"));
    export_to->setObjectName(QStringLiteral("replay_export_to"));
    export_range_btn->setObjectName(QStringLiteral("replay_export_range_btn"));
    close_btn->setObjectName(QStringLiteral("replay_close_btn"));
    notice_label->setObjectName(QStringLiteral("replay_notice_label"));
    show_position(0.0);
}

void ReplayPanel::set_duration(double duration_s)
{
    if (duration_s == duration_s_)
        return;
    // Read before the maximum moves below, or an end at the old maximum could no longer be told
    // apart. When 5.0 s grows to 8.0 s, an export end of 5.0 follows to 8.0 and one of 3.0 stays.
    const bool to_the_end = duration_s_ < 0 || export_to->value() >= export_to->maximum();
    duration_s_ = duration_s;
    {
        // A shorter range can clamp the slider's value, and that change would seek.
        const QSignalBlocker block(position_slider);
        position_slider->setRange(0, int(std::ceil(duration_s * 1000.0)));
    }
    // Rounded up to the spin boxes' one decimal, so the tail of the recording stays within reach:
    // 12.3456 s gives a top of 12.4, while the slider ends at 12346 ms.
    const double top = std::ceil(duration_s * 10.0) / 10.0;
    for (QDoubleSpinBox* b : {export_from, export_to})
        b->setMaximum(top);
    if (to_the_end)
        export_to->setValue(top);
    // Taken from the slider, whose value the new range may have clamped.
    position_label->setText(
        QStringLiteral("%1 / %2 s").arg(position_slider->value() / 1000.0, 0, 'f', 1).arg(duration_s_, 0, 'f', 1));
}

void ReplayPanel::set_loading(bool loading)
{
    export_range_btn->setEnabled(!loading);
    export_range_btn->setToolTip(loading ? QStringLiteral("The recording is still being read") : QString());
}

double ReplayPanel::speed() const
{
    return speed_combo->currentData().toDouble();
}

void ReplayPanel::set_speed(double factor)
{
    // A factor that is not among the offered speeds leaves the choice as it was.
    const int i = speed_combo->findData(factor);
    if (i >= 0)
        speed_combo->setCurrentIndex(i);
}

void ReplayPanel::show_position(double seconds)
{
    // While the user holds the slider it is left alone, so playback does not pull it away; the
    // label below still follows.
    if (!position_slider->isSliderDown()) {
        const QSignalBlocker block(position_slider);
        position_slider->setValue(int(std::lround(seconds * 1000.0)));
    }
    position_label->setText(QStringLiteral("%1 / %2 s").arg(seconds, 0, 'f', 1).arg(duration_s_, 0, 'f', 1));
}

void ReplayPanel::set_playing(bool playing)
{
    play_btn->setText(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
}

void ReplayPanel::set_notice(const QString& text)
{
    notice_label->setText(text);
    notice_label->setVisible(!text.isEmpty());
}

// Call once for each replay: a second call would connect everything twice, and one click on Play
// would toggle twice.
void ReplayPanel::attach(ReplayController& replay)
{
    // Set before the combo box is connected, so that taking over the replay's speed does not set
    // it again.
    set_speed(replay.speed());
    connect(play_btn, &QPushButton::clicked, &replay, &ReplayController::play_pause);
    connect(step_btn, &QPushButton::clicked, &replay, [this, &replay] {
        replay.step();
        show_position(replay.player().position_s());
    });
    connect(speed_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), &replay,
            [this, &replay] { replay.set_speed(speed()); });
    // Only changes made by the user get here, in milliseconds: 1500 seeks to 1.5 s.
    connect(position_slider, &QSlider::valueChanged, &replay, [&replay](int ms) { replay.seek(ms / 1000.0); });
    connect(&replay, &ReplayController::playing_changed, this, [this, &replay](bool playing) {
        set_playing(playing);
        show_position(replay.player().position_s());
    });
    connect(&replay, &ReplayController::moved, this, [this, &replay] { show_position(replay.player().position_s()); });
    connect(&replay, &ReplayController::load_progress, this, &ReplayPanel::set_duration);
    connect(&replay, &ReplayController::loaded, this, [this, &replay] {
        const auto recording = replay.player().recording();
        if (!recording)
            return;
        // The final length is set before the export button is enabled, so a range can only be
        // exported against the full limits.
        set_duration(recording->duration_s());
        set_loading(false);
        if (!recording->complete())
            set_notice(recording->message());
    });
}
