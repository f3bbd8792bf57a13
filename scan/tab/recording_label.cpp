/*
 * Keeps the state of a recording in the label's own text, colour and tip, which last from call to
 * call: red set by dropped datagrams or a failure stays until show_started clears the style for
 * the next recording.
 */
#include "scan/tab/recording_label.h"

#include "scan/record/pcap_recorder.h"
#include "scan/record/recording_controller.h"

RecordingLabel::RecordingLabel(QWidget* parent) : QLabel(parent)
{
    // Fixed in size like the counters: new figures repaint the label alone.
    setFixedSize(
        fontMetrics().horizontalAdvance(QStringLiteral("Recording: 00000.0 MB, 0000000000 packets, 0000000 dropped")),
        sizeHint().height());
    setAutoFillBackground(true);
    setObjectName(QStringLiteral("recording_label"));
    hide();
}

void RecordingLabel::show_started(const RecordingController& recording)
{
    setStyleSheet(QString());
    // The recorder must already exist here.
    setToolTip(recording.recorder()->path());
    show();
}

void RecordingLabel::show_figures(const RecordingController& recording)
{
    const QString figures = recording.figures_text();
    // Empty figures leave the text standing instead of blanking it.
    if (figures.isEmpty())
        return;
    if (text() != figures)
        setText(figures);
    if (recording.dropped() > 0)
        setStyleSheet(QStringLiteral("color: red;"));
}

void RecordingLabel::show_failed(const QString& text, const QString& tip)
{
    setStyleSheet(QStringLiteral("color: red;"));
    setText(text);
    setToolTip(tip);
    show();
}
