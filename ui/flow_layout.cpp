/*
 * Fills lines from left to right and starts a new one when the next item would pass the right
 * edge. One routine, arrange, serves both sides of Qt's layout protocol: heightForWidth runs it to
 * measure only, setGeometry runs it to move the items, so both break lines at the same places.
 * Hidden items, which report themselves as empty, take neither space nor a gap. The layout owns
 * its item objects, and adding or taking one invalidates what Qt has cached about its size.
 */
#include "ui/flow_layout.h"

#include <QHBoxLayout>
#include <QStyle>
#include <QWidget>
#include <algorithm>

FlowLayout::FlowLayout(QWidget* parent) : QLayout(parent)
{
}

FlowLayout::~FlowLayout()
{
    // QLayout does not delete the items of a subclass. takeAt returns null once the list is empty,
    // which ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    items_.append(item);
    invalidate();
}

void FlowLayout::add_pair(QWidget* first, QWidget* second)
{
    // Created without a parent: addWidget gives it to the widget this layout is installed on.
    auto* both = new QWidget;
    auto* row = new QHBoxLayout(both);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(first);
    row->addWidget(second);
    addWidget(both);
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    // QLayout's contract asks for null here, not a failure: callers loop until they get it. A
    // returned item belongs to the caller.
    if (index < 0 || index >= items_.size())
        return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

// The gaps follow the style, as in a box layout, unless set with setSpacing.
int FlowLayout::horizontal_gap() const
{
    // A spacing of 0 counts as set.
    if (spacing() >= 0)
        return spacing();
    const QWidget* w = parentWidget();
    return w ? w->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, w) : 6;
}

int FlowLayout::vertical_gap() const
{
    if (spacing() >= 0)
        return spacing();
    const QWidget* w = parentWidget();
    return w ? w->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, w) : 6;
}

// As narrow as the widest item: everything else wraps.
QSize FlowLayout::minimumSize() const
{
    // expandedTo takes the larger width and the larger height separately: 80x20 and 50x30 give
    // 80x30.
    QSize size;
    for (const QLayoutItem* item : items_) {
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// All items on one line.
QSize FlowLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        width += hint.width();
        height = std::max(height, hint.height());
        ++shown;
    }
    // Gaps lie only between items: three shown items 40 wide with a gap of 6 need 120 + 12 = 132.
    // With nothing shown, the test avoids a negative gap.
    if (shown > 1)
        width += (shown - 1) * horizontal_gap();
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const
{
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    const int gap_x = horizontal_gap();
    const int gap_y = vertical_gap();

    // Lines are filled first, then each item is centred in its line's height.
    struct Placed {
        QLayoutItem* item;
        QPoint at;
        QSize size;
    };
    QList<Placed> line;
    int x = area.x();
    int y = area.y();
    int line_height = 0;
    auto finish_line = [&] {
        if (apply) {
            for (const Placed& p : line)
                p.item->setGeometry(QRect(QPoint(p.at.x(), p.at.y() + (line_height - p.size.height()) / 2), p.size));
        }
        line.clear();
    };
    for (QLayoutItem* item : items_) {
        if (item->isEmpty())
            continue;
        // The minimum is applied last and so wins over the available width: a hint of 300 in an
        // area of 200 with a minimum of 250 gives 250.
        const QSize size = item->sizeHint()
                               .boundedTo(QSize(area.width(), item->maximumSize().height()))
                               .expandedTo(item->minimumSize());
        // The first item of a line is placed even when it is too wide; otherwise an empty line
        // would precede it.
        if (!line.isEmpty() && x + size.width() > area.x() + area.width()) {
            finish_line();
            x = area.x();
            y += line_height + gap_y;
            line_height = 0;
        }
        line.append({item, QPoint(x, y), size});
        x += size.width() + gap_x;
        line_height = std::max(line_height, size.height());
    }
    finish_line();
    // y already includes the top margin. With margins of 9, a gap of 6 and two lines of 20, this
    // gives 35 + 20 + 9 = 64.
    return y + line_height - rect.y() + m.bottom();
}
