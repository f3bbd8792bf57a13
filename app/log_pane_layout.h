#pragma once
// The layout of the communication log's pane: every line one row of the same
// height, unwrapped, so a line's place follows from its number alone.
//
// The text edit's own layout keeps a laid-out copy (glyph runs, positions) of
// every line and moves all of them whenever lines at the top leave: with
// 100 000 lines that is ~0.45 KB per line on top of the text and ~100 ms of
// work each time the pane makes room. Here only the rows being painted are
// laid out, adding a line costs the same however full the pane is, and
// removing the oldest lines costs only their own storage.

#include <QAbstractTextDocumentLayout>
#include <QPair>

class QTextDocument;

class LogPaneLayout : public QAbstractTextDocumentLayout {
    Q_OBJECT
public:
    explicit LogPaneLayout(QTextDocument* doc);

    void draw(QPainter* painter, const PaintContext& context) override;
    int hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame* frame) const override;
    QRectF blockBoundingRect(const QTextBlock& block) const override;

    // Height of one row (one line of the log).
    qreal row_height() const { return row_height_; }

protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override;

private:
    // Lays out the block's one line if it has none (new or changed text).
    void ensure_laid_out(const QTextBlock& block) const;
    void update_metrics();
    qreal row_top(int block_number) const { return margin_ + block_number * row_height_; }

    qreal row_height_ = 1;
    qreal margin_ = 0;
    int rows_ = 1;
    // Widest row seen so far; rows are laid out only when painted, so the
    // width grows as wider lines come into view.
    mutable qreal width_ = 0;
    mutable bool width_signal_queued_ = false;
    // Rows painted last time; their layouts are dropped once out of view.
    QPair<int, int> painted_{-1, -1};
};
