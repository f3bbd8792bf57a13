/*
 * Shows a text document as rows of equal height, so a row's place is arithmetic on its block
 * number and text is laid out only when it is painted or hit. documentChanged keeps the row count
 * and metrics current; draw turns the clip into a range of rows, drops layouts that left it and
 * creates the missing ones. Laying out a row can also raise the shared width, which is announced
 * later through a queued signal.
 */
#include "app/log_pane_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace {
// An unwrapped line is laid out at this width; nothing the log holds is wider.
constexpr qreal UNWRAPPED_WIDTH = 1.0e7;
}  // namespace

LogPaneLayout::LogPaneLayout(QTextDocument* doc) : QAbstractTextDocumentLayout(doc)
{
    update_metrics();
    rows_ = std::max(1, doc->blockCount());
}

void LogPaneLayout::update_metrics()
{
    const QFontMetricsF metrics(document()->defaultFont());
    row_height_ = std::max<qreal>(1, std::ceil(metrics.lineSpacing()));
    margin_ = document()->documentMargin();
}

QSizeF LogPaneLayout::documentSize() const
{
    return QSizeF(width_ + 2 * margin_, 2 * margin_ + rows_ * row_height_);
}

QRectF LogPaneLayout::frameBoundingRect(QTextFrame*) const
{
    return QRectF(QPointF(0, 0), documentSize());
}

QRectF LogPaneLayout::blockBoundingRect(const QTextBlock& block) const
{
    if (!block.isValid())
        return QRectF();
    // The width is 0 until a row has been laid out; at least 1 keeps the rectangle from being
    // empty.
    return QRectF(margin_, row_top(block.blockNumber()), std::max<qreal>(width_, 1), row_height_);
}

void LogPaneLayout::ensure_laid_out(const QTextBlock& block) const
{
    QTextLayout* layout = block.layout();
    if (!layout || layout->lineCount() > 0)
        return;
    QTextOption option = document()->defaultTextOption();
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->beginLayout();
    qreal y = 0;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(UNWRAPPED_WIDTH);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    // The layout stays at the origin and draw adds the row's offset, so a laid-out row can change
    // its number without being laid out again.
    layout->setPosition(QPointF(0, 0));
    const qreal width = layout->lineCount() > 0 ? layout->lineAt(0).naturalTextWidth() + 1 : 0;
    if (width > width_) {
        width_ = width;
        // Painting is under way: the scroll bars hear of the new width after it.
        if (!width_signal_queued_) {
            // Several wider rows in one paint share one queued signal, which reads the size only
            // when it runs and so reports the widest.
            width_signal_queued_ = true;
            auto* self = const_cast<LogPaneLayout*>(this);
            QMetaObject::invokeMethod(
                self,
                [self] {
                    // Cleared before the emit, so that a wider row laid out in response can queue
                    // a signal of its own.
                    self->width_signal_queued_ = false;
                    emit self->documentSizeChanged(self->documentSize());
                },
                Qt::QueuedConnection);
        }
    }
}

void LogPaneLayout::documentChanged(int, int, int)
{
    const int rows = std::max(1, document()->blockCount());
    const qreal row_height = row_height_, margin = margin_;
    update_metrics();  // a new font or margin comes as a change of the whole text
    // The width otherwise only grows: removing the widest row while others remain does not shrink
    // it.
    if (document()->isEmpty())
        width_ = 0;
    const bool resized = rows != rows_ || row_height != row_height_ || margin != margin_;
    rows_ = rows;
    if (resized)
        emit documentSizeChanged(documentSize());
    emit update();
}

void LogPaneLayout::draw(QPainter* painter, const PaintContext& context)
{
    const QRectF clip = context.clip.isValid() ? context.clip : frameBoundingRect(nullptr);
    // With margin 4 and row height 15, a clip from 100 to 200 gives rows 6 to 13. Clamping covers
    // clips that reach into the margins or past the last row.
    const int first = std::clamp(int(std::floor((clip.top() - margin_) / row_height_)), 0, rows_ - 1);
    const int last = std::clamp(int(std::floor((clip.bottom() - margin_) / row_height_)), 0, rows_ - 1);

    // Rows that went out of view give their layout back.
    if (painted_.first >= 0 && painted_ != qMakePair(first, last)) {
        QTextBlock b = document()->findBlockByNumber(painted_.first);
        for (int n = painted_.first; n <= painted_.second && b.isValid(); ++n, b = b.next()) {
            if ((n < first || n > last) && b.layout())
                b.layout()->clearLayout();
        }
    }
    painted_ = qMakePair(first, last);

    painter->save();
    painter->setPen(context.palette.color(QPalette::Text));
    QTextBlock block = document()->findBlockByNumber(first);
    for (int n = first; n <= last && block.isValid(); ++n, block = block.next()) {
        ensure_laid_out(block);
        const int start = block.position();
        const int length = block.length();
        QVector<QTextLayout::FormatRange> ranges;
        for (const Selection& s : context.selections) {
            // The selection is cut to this block and made relative to it: for a block at 100 of
            // length 21, a selection from 90 to 110 becomes 0 to 10. One that misses the block
            // gives to <= from.
            const int from = std::max(s.cursor.selectionStart(), start) - start;
            const int to = std::min(s.cursor.selectionEnd(), start + length) - start;
            if (to > from)
                ranges.append(QTextLayout::FormatRange{from, to - from, s.format});
        }
        const QPointF at(margin_, row_top(n));
        block.layout()->draw(painter, at, ranges, clip);
        // The block's length counts its separator, so a cursor behind the last character still
        // belongs to this row.
        if (context.cursorPosition >= start && context.cursorPosition < start + length)
            block.layout()->drawCursor(painter, at, context.cursorPosition - start);
    }
    painter->restore();
}

int LogPaneLayout::hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const
{
    // Floor, not truncation: with margin 4 and row height 15, y = 2 must give row -1, which an
    // exact hit rejects, and not row 0.
    const int row = int(std::floor((point.y() - margin_) / row_height_));
    if (accuracy == Qt::ExactHit && (row < 0 || row >= rows_ || point.x() < margin_))
        return -1;
    const QTextBlock block = document()->findBlockByNumber(std::clamp(row, 0, rows_ - 1));
    if (!block.isValid())
        return -1;
    ensure_laid_out(block);
    const QTextLayout* layout = block.layout();
    if (!layout || layout->lineCount() == 0)
        return block.position();
    const QTextLine line = layout->lineAt(0);
    if (accuracy == Qt::ExactHit && point.x() > margin_ + line.naturalTextWidth())
        return -1;
    return block.position() + line.xToCursor(point.x() - margin_);
}
