#include "app/accessibility.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>
#include <QVector>
#include <algorithm>

namespace {

// Inputs with no caption that no rule below can name.
struct FixedName {
    const char* object_name;
    const char* name;
};
const FixedName fixed_names[] = {
    {"device_combo", "Found devices"},
};

bool is_text_pane(const QWidget* w)
{
    return qobject_cast<const QTextEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w);
}

// Widgets a screen reader has to announce by a name: what takes text or a
// value. A button or check box speaks its own text.
bool is_input(const QWidget* w)
{
    if (qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w) || is_text_pane(w))
        return true;
    // The line edit inside a spin box or combo box is part of that input.
    if (qobject_cast<const QLineEdit*>(w))
        return !qobject_cast<const QAbstractSpinBox*>(w->parentWidget()) &&
               !qobject_cast<const QComboBox*>(w->parentWidget());
    return false;
}

QLabel* as_caption(QWidget* w)
{
    auto* label = qobject_cast<QLabel*>(w);
    if (!label || label->buddy())
        return nullptr;
    return label->text().trimmed().endsWith(QLatin1Char(':')) ? label : nullptr;
}

void give_caption(QLabel* caption, QWidget* input)
{
    if (!caption || !input || !is_input(input) || !input->accessibleName().isEmpty())
        return;
    caption->setBuddy(input);
    input->setAccessibleName(spoken_caption(caption->text()));
}

// A grid: the nearest cell to the left of an input in its row, if a caption.
void name_in_grid(QGridLayout* grid)
{
    for (int i = 0; i < grid->count(); ++i) {
        QWidget* input = grid->itemAt(i)->widget();
        if (!input || !is_input(input))
            continue;
        int row = 0, col = 0, row_span = 0, col_span = 0;
        grid->getItemPosition(i, &row, &col, &row_span, &col_span);
        for (int c = col - 1; c >= 0; --c) {
            QLayoutItem* left = grid->itemAtPosition(row, c);
            if (!left || !left->widget())
                continue;
            give_caption(as_caption(left->widget()), input);
            break;
        }
    }
}

// A box: the widget item right before an input (spacers and stretches skipped).
void name_in_box(QLayout* box)
{
    QWidget* previous = nullptr;
    for (int i = 0; i < box->count(); ++i) {
        QLayoutItem* item = box->itemAt(i);
        if (item->layout()) {
            previous = nullptr;
            continue;
        }
        QWidget* w = item->widget();
        if (!w)
            continue;
        give_caption(as_caption(previous), w);
        previous = w;
    }
}

// The title of the tab whose page holds `w`, or an empty text.
QString tab_title_of(const QWidget* w)
{
    for (const QWidget* p = w; p && p->parentWidget(); p = p->parentWidget()) {
        auto* stack = qobject_cast<const QStackedWidget*>(p->parentWidget());
        auto* tabs = stack ? qobject_cast<const QTabWidget*>(stack->parentWidget()) : nullptr;
        if (tabs)
            return tabs->tabText(tabs->indexOf(const_cast<QWidget*>(p))).remove(QLatin1Char('&'));
    }
    return {};
}

// Names what no caption names: fixed names first, then a text pane after its
// group box ("Communication Log") or, outside any, after its tab ("Version
// Info output").
void name_the_rest(QWidget* root)
{
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!is_input(w) || !w->accessibleName().isEmpty())
            continue;
        for (const FixedName& f : fixed_names) {
            if (w->objectName() == QLatin1String(f.object_name))
                w->setAccessibleName(QString::fromUtf8(f.name));
        }
        if (!w->accessibleName().isEmpty() || !is_text_pane(w))
            continue;
        QGroupBox* group = nullptr;
        for (QWidget* p = w->parentWidget(); p && p != root && !group; p = p->parentWidget()) {
            if (qobject_cast<QStackedWidget*>(p))
                break;  // a group box around the whole tab widget does not name a pane inside a tab
            group = qobject_cast<QGroupBox*>(p);
        }
        if (group && !group->title().isEmpty())
            w->setAccessibleName(spoken_caption(group->title()));
        else if (!tab_title_of(w).isEmpty())
            w->setAccessibleName(tab_title_of(w) + QStringLiteral(" output"));
    }
}

// The focusable widgets below `w` in the order its layouts show them.
void collect_in_layout_order(QWidget* w, QVector<QWidget*>& out);

void collect_layout(QLayout* layout, QVector<QWidget*>& out)
{
    QVector<QLayoutItem*> items;
    for (int i = 0; i < layout->count(); ++i)
        items.push_back(layout->itemAt(i));
    if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
        // Rows top to bottom, each left to right, whatever order the cells were added in.
        QVector<QPair<QPair<int, int>, QLayoutItem*>> cells;
        for (int i = 0; i < grid->count(); ++i) {
            int row = 0, col = 0, rs = 0, cs = 0;
            grid->getItemPosition(i, &row, &col, &rs, &cs);
            cells.push_back({{row, col}, grid->itemAt(i)});
        }
        std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        items.clear();
        for (const auto& c : cells)
            items.push_back(c.second);
    } else if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
        if (box->direction() == QBoxLayout::RightToLeft || box->direction() == QBoxLayout::BottomToTop)
            std::reverse(items.begin(), items.end());
    }
    for (QLayoutItem* item : items) {
        if (item->layout())
            collect_layout(item->layout(), out);
        else if (item->widget())
            collect_in_layout_order(item->widget(), out);
    }
}

// Hidden widgets are taken too: focus moves past them while they are hidden
// and they are in place when shown (the pages of a tab widget, for one).
void collect_in_layout_order(QWidget* w, QVector<QWidget*>& out)
{
    if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy())
        out.push_back(w);
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
        // The tab bar, then each page: the focus goes from the bar into the page shown.
        out.push_back(tabs->tabBar());
        for (int i = 0; i < tabs->count(); ++i)
            collect_in_layout_order(tabs->widget(i), out);
    } else if (auto* splitter = qobject_cast<QSplitter*>(w)) {
        for (int i = 0; i < splitter->count(); ++i)
            collect_in_layout_order(splitter->widget(i), out);
    } else if (auto* area = qobject_cast<QScrollArea*>(w); area && area->widget()) {
        collect_in_layout_order(area->widget(), out);  // a tab page that scrolls
    } else if (w->layout()) {
        collect_layout(w->layout(), out);
    }
}

void chain(const QVector<QWidget*>& widgets)
{
    for (int i = 1; i < widgets.size(); ++i)
        QWidget::setTabOrder(widgets[i - 1], widgets[i]);
}

// The first widget of `page` that takes the focus by Tab.
QWidget* first_focusable(QWidget* page)
{
    QVector<QWidget*> widgets;
    collect_in_layout_order(page, widgets);
    for (QWidget* w : widgets) {
        if (w->isEnabled() && w != page)
            return w;
    }
    return nullptr;
}

}  // namespace

QString spoken_caption(const QString& label_text)
{
    QString s = label_text.trimmed();
    // "&&" is a literal ampersand, a single '&' marks the mnemonic.
    s.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    s.remove(QLatin1Char('&'));
    s.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    if (s.endsWith(QLatin1Char(':')))
        s.chop(1);
    return s.trimmed();
}

void name_inputs_from_labels(QWidget* root)
{
    QList<QLayout*> layouts = root->findChildren<QLayout*>();
    if (root->layout())
        layouts.prepend(root->layout());
    for (QLayout* layout : layouts) {
        if (auto* grid = qobject_cast<QGridLayout*>(layout))
            name_in_grid(grid);
        else if (qobject_cast<QBoxLayout*>(layout))
            name_in_box(layout);
    }
    name_the_rest(root);
}

void order_focus_chain(QWidget* root)
{
    if (auto* window = qobject_cast<QMainWindow*>(root); window && window->centralWidget())
        root = window->centralWidget();
    QVector<QWidget*> widgets;
    collect_in_layout_order(root, widgets);
    chain(widgets);
}

void add_tab_shortcuts(QWidget* window, QTabWidget* tabs)
{
    for (int i = 0; i < std::min(tabs->count(), 9); ++i) {
        const QKeySequence keys(int(Qt::CTRL) | (Qt::Key_1 + i));
        auto* shortcut = new QShortcut(keys, window);
        QObject::connect(shortcut, &QShortcut::activated, tabs, [tabs, i] {
            tabs->setCurrentIndex(i);
            if (QWidget* first = first_focusable(tabs->widget(i)))
                first->setFocus(Qt::ShortcutFocusReason);
        });
        tabs->setTabToolTip(i, keys.toString(QKeySequence::NativeText));
    }
}

void make_keyboard_and_reader_friendly(QWidget* window, QTabWidget* tabs)
{
    name_inputs_from_labels(window);
    order_focus_chain(window);
    if (tabs)
        add_tab_shortcuts(window, tabs);
}
