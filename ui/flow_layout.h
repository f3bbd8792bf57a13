#pragma once
// A row of widgets that wraps onto further lines when the width runs out, so
// a row of many fixed-size items (counters, buttons) never sets the window's
// minimum width. Items keep their size hints; a line is as tall as its
// tallest item.

#include <QLayout>
#include <QList>

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    // Adds `first` and `second` as one item, so that they always stay on one
    // line together (a caption and its field or number).
    void add_pair(QWidget* first, QWidget* second);
    int count() const override { return items_.size(); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items in `rect` (or only measures, when `apply` is false);
    // returns the height they take.
    int arrange(const QRect& rect, bool apply) const;
    int horizontal_gap() const;
    int vertical_gap() const;

    QList<QLayoutItem*> items_;
};
