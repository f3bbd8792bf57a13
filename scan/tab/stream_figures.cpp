#include "scan/tab/stream_figures.h"

#include "scan/sequence.h"
#include "ui/flow_layout.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>

namespace {
// The counters change many times a second under a stream. Each has a fixed
// size with room for ten digits (set_number widens it when a number outgrows
// it): a label whose size may change lays the whole window out anew with
// every new text, and a minimum width alone does not prevent that. Each
// paints its own background, so that a new number repaints the label alone,
// not the group box around it.
void keep_width(QLabel* label, bool bold)
{
    QFont font = label->font();
    font.setBold(bold);
    label->setFixedSize(QFontMetrics(font).horizontalAdvance(QStringLiteral("0000000000")), label->sizeHint().height());
    label->setAutoFillBackground(true);
}

// A number label's new text. The label keeps its fixed size unless the number
// no longer fits; then it grows, with room for three more digits.
void set_number(QLabel* label, uint64_t value)
{
    const QString text = QString::number(value);
    if (label->text() == text)
        return;
    const QFontMetrics fm = label->fontMetrics();
    const int needed = fm.horizontalAdvance(text);
    if (needed > label->width())
        label->setFixedWidth(needed + fm.horizontalAdvance(QStringLiteral("000")));
    label->setText(text);
}
}  // namespace

StreamFigures::StreamFigures(FlowLayout* row)
{
    // A caption and its number stay together on one line.
    auto total = [row](const QString& caption, const QString& style, const char* name) {
        auto* value = new QLabel(QStringLiteral("0"));
        value->setStyleSheet(style);
        keep_width(value, true);
        value->setObjectName(QLatin1String(name));
        row->add_pair(new QLabel(caption), value);
        return value;
    };
    frame_count_ =
        total(QStringLiteral("Frames:"), QStringLiteral("color: green; font-weight: bold;"), "frame_count_label");
    point_count_ =
        total(QStringLiteral("Points:"), QStringLiteral("color: blue; font-weight: bold;"), "point_count_label");
    auto live = [row](const QString& caption, const QString& tip, const char* name) {
        auto* caption_label = new QLabel(caption);
        caption_label->setToolTip(tip);
        auto* value = new QLabel(QStringLiteral("0"));
        value->setToolTip(tip);
        keep_width(value, false);
        value->setObjectName(QLatin1String(name));
        row->add_pair(caption_label, value);
        return value;
    };
    frame_rate_ = live(QStringLiteral("Frames/s:"), QStringLiteral("Scans received per second, over the last second"),
                       "frame_rate_label");
    point_rate_ = live(QStringLiteral("Points/s:"), QStringLiteral("Points received per second, over the last second"),
                       "point_rate_label");
    frames_lost_ = live(QStringLiteral("Lost:"),
                        QStringLiteral("Frames missing from the sequence numbers since the start (a jump backward or "
                                       "by more than %1 frames counts as a device restart, not as a loss)")
                            .arg(SEQUENCE_MAX_GAP),
                        "frames_lost_label");
    datagrams_dropped_ =
        live(QStringLiteral("Dropped:"),
             QStringLiteral("Datagrams this computer dropped because the receive queue was full, since the start"),
             "datagrams_dropped_label");
    ui_dropped_ = live(QStringLiteral("Dropped (UI busy):"),
                       QStringLiteral("Frames received but not shown because the window was still busy with earlier "
                                      "ones, since the start"),
                       "ui_dropped_label");
}

void StreamFigures::show_totals(uint64_t frames, uint64_t points)
{
    set_number(frame_count_, frames);
    set_number(point_count_, points);
}

void StreamFigures::show_rates(const StreamStatistics::Rates& rates)
{
    set_number(frame_rate_, rates.frames_per_s);
    set_number(point_rate_, rates.points_per_s);
}

void StreamFigures::show_losses(uint64_t lost, uint64_t datagrams_dropped, uint64_t ui_dropped)
{
    set_number(frames_lost_, lost);
    set_number(datagrams_dropped_, datagrams_dropped);
    set_number(ui_dropped_, ui_dropped);
}

void StreamFigures::zero_totals()
{
    frame_count_->setText(QStringLiteral("0"));
    point_count_->setText(QStringLiteral("0"));
}

void StreamFigures::zero_rates()
{
    frame_rate_->setText(QStringLiteral("0"));
    point_rate_->setText(QStringLiteral("0"));
}

void StreamFigures::zero_live()
{
    zero_rates();
    for (QLabel* l : {frames_lost_, datagrams_dropped_, ui_dropped_})
        l->setText(QStringLiteral("0"));
}
