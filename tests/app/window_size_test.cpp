// The window fits the screens it is used on: its smallest size on every tab,
// and at the size it opens with every button, the status bar and a useful
// part of the log in view, nothing stretched across the whole width.
//
// CTest runs this at 100 % and, with QT_SCALE_FACTOR set, at 150 % and 200 %.
// Qt measures widgets in device-independent pixels: at 200 % a window of
// 1280 × 800 covers 2560 × 1600 pixels of the screen.

#include "app/lidar_test_tool.h"
#include "app/log_pane.h"
#include "scan/scan_records.h"
#include "scan/tab/data_stream_tab.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/scan_feed.h"
#include "support/widgets.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFontMetricsF>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QWindow>
#include <cmath>
#include <memory>

namespace {

// The scale the run was started with (QT_SCALE_FACTOR, 1 without it).
qreal requested_scale()
{
    bool ok = false;
    const qreal f = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok && f > 0 ? f : 1.0;
}

// Where `w` lies, in the coordinates of `ancestor`.
QRect rect_in(const QWidget* w, const QWidget* ancestor)
{
    return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size());
}

// Why `w` is not wholly in view inside `window` (empty when it is): hidden,
// or cut by one of its parents (a scroll area's viewport, a group box, the
// window's edge).
QString out_of_view(const QWidget* w, const QWidget* window)
{
    if (!w->isVisible())
        return QStringLiteral("hidden");
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        const QRect r = rect_in(w, p);
        if (!p->rect().contains(r)) {
            return QStringLiteral("at (%1,%2 %3x%4) outside its parent %5 \"%6\" (%7x%8)")
                .arg(r.x())
                .arg(r.y())
                .arg(r.width())
                .arg(r.height())
                .arg(QString::fromLatin1(p->metaObject()->className()), p->objectName())
                .arg(p->width())
                .arg(p->height());
        }
        if (p == window)
            break;
    }
    return QString();
}

// A field or button drawn much wider than it asks to be: stretched by its row
// or grid over the free width. (One as wide as the others of its grid column
// is not: such columns stay narrow.)
bool stretched(const QWidget* w)
{
    return w->width() > std::max({2 * w->sizeHint().width(), w->minimumWidth(), 200});
}

// Counts the layout requests that reach the watched widgets.
struct LayoutRequests : QObject {
    QSet<QObject*> watched;
    int seen = 0;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::LayoutRequest && watched.contains(o))
            ++seen;
        return false;
    }
};

}  // namespace

class WindowSizeTest : public QObject {
    Q_OBJECT
    std::unique_ptr<LidarTestTool> w;
    QTabWidget* tabs = nullptr;
    qreal scale = 1.0;

    QWidget* page(int index) { return tabs->widget(index); }

    // The window's widgets that show with the tab: the tab's own and those
    // around the tabs (connection panel, log group).
    template <typename T>
    QList<T*> shown_with_tab(int index)
    {
        QList<T*> out;
        for (T* c : w->findChildren<T*>()) {
            bool other_tab = false;
            for (int i = 0; i < tabs->count(); ++i)
                other_tab = other_tab || (i != index && page(i)->isAncestorOf(c));
            if (!other_tab)
                out << c;
        }
        return out;
    }

    void tab_rows()
    {
        QTest::addColumn<int>("index");
        const char* names[] = {"Version Info", "Network Config", "LiDAR Control",
                               "Data Stream",  "OTA Upgrade",    "Advanced"};
        for (int i = 0; i < 6; ++i)
            QTest::newRow(names[i]) << i;
    }

    void open_tab(int index)
    {
        tabs->setCurrentIndex(index);
        w->resize(1200, 800);
        QApplication::processEvents();
        QVERIFY(w->layout());
        w->layout()->activate();
        QApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        scale = requested_scale();
        w = std::make_unique<LidarTestTool>();
        w->session().set_dialogs(std::make_unique<FakeDialogs>());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        tabs = find_widget<QTabWidget>(w.get(), "tabs");
        QVERIFY(tabs);
        QCOMPARE(tabs->count(), 6);
        // The scale really applies: otherwise the runs at 150 % and 200 %
        // would only repeat the one at 100 %.
        QVERIFY(w->windowHandle());
        QCOMPARE(w->windowHandle()->devicePixelRatio(), scale);
    }
    void cleanupTestCase() { w.reset(); }
    // The window can be made as small as the screen: at 100 % within the
    // size it opens with, at 150 % and 200 % within 1280 × 800 (a 2560 × 1600
    // screen at 200 %).
    void smallest_size_fits_data() { tab_rows(); }
    void smallest_size_fits()
    {
        QFETCH(int, index);
        open_tab(index);
        const QSize hint = w->minimumSizeHint().expandedTo(w->minimumSize());
        // What the window really becomes when made as small as it goes.
        w->resize(1, 1);
        QApplication::processEvents();
        const QSize smallest = w->size();
        w->resize(1200, 800);
        QApplication::processEvents();
        qInfo("%s at %.0f %%: smallest %dx%d (hint %dx%d), %dx%d on the screen", QTest::currentDataTag(), scale * 100,
              smallest.width(), smallest.height(), hint.width(), hint.height(),
              int(std::ceil(smallest.width() * scale)), int(std::ceil(smallest.height() * scale)));

        const QSize limit = scale > 1.0 ? QSize(1280, 800) : QSize(1200, 800);
        QVERIFY2(hint.width() <= limit.width() && hint.height() <= limit.height(),
                 qPrintable(QStringLiteral("smallest size %1x%2").arg(hint.width()).arg(hint.height())));
        QVERIFY(smallest.width() <= limit.width() && smallest.height() <= limit.height());
        if (scale > 1.0) {
            const QSize on_screen(int(std::ceil(smallest.width() * scale)), int(std::ceil(smallest.height() * scale)));
            const QSize screen = (QSizeF(1280, 800) * scale).toSize();
            QVERIFY(on_screen.width() <= screen.width() && on_screen.height() <= screen.height());
        }
    }

    // At the opened size every button of the tab and around it is wholly in
    // view without scrolling, as is the status bar; nothing is stretched.
    void everything_in_view_when_opened_data() { tab_rows(); }
    void everything_in_view_when_opened()
    {
        QFETCH(int, index);
        open_tab(index);
        QCOMPARE(w->size(), QSize(1200, 800));

        const QList<QPushButton*> buttons = shown_with_tab<QPushButton>(index);
        QVERIFY(buttons.size() > 3);
        for (QPushButton* b : buttons) {
            const QString why = out_of_view(b, w.get());
            QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("\"%1\" %2").arg(b->text(), why)));
            QVERIFY2(!stretched(b), qPrintable(QStringLiteral("\"%1\" is %2 wide").arg(b->text()).arg(b->width())));
        }
        if (auto* area = qobject_cast<QScrollArea*>(page(index)); area && area->widget()) {
            const QSize need = area->widget()->minimumSizeHint();
            qInfo("%s: the page needs %dx%d of %dx%d", QTest::currentDataTag(), need.width(), need.height(),
                  area->viewport()->width(), area->viewport()->height());
        }
        // Scroll areas are only there for larger fonts and scales: at this
        // size none of the tab's scrolls.
        for (QAbstractScrollArea* area : shown_with_tab<QAbstractScrollArea>(index)) {
            if (qobject_cast<QTextEdit*>(area))
                continue;  // the panes scroll their text
            QVERIFY2(!area->verticalScrollBar()->isVisible() && !area->horizontalScrollBar()->isVisible(),
                     qPrintable(area->objectName()));
        }

        QStatusBar* status = w->statusBar();
        QVERIFY2(out_of_view(status, w.get()).isEmpty(), qPrintable(out_of_view(status, w.get())));
        QCOMPARE(status->currentMessage(), QStringLiteral("Disconnected"));

        // Addresses, ports and lists ask for their width; only the fields
        // meant to take the rest of their row (a path, hex data) may.
        QList<QWidget*> fields;
        for (QLineEdit* e : shown_with_tab<QLineEdit>(index))
            fields << e;
        for (QAbstractSpinBox* s : shown_with_tab<QAbstractSpinBox>(index))
            fields << s;
        for (QComboBox* c : shown_with_tab<QComboBox>(index))
            fields << c;
        for (QWidget* f : fields) {
            if (f->objectName().isEmpty() || f->objectName() == QLatin1String("ota_file_path") ||
                f->objectName() == QLatin1String("custom_data_input"))
                continue;  // a spin box's own line edit, or a field that fills its row
            QVERIFY2(!stretched(f), qPrintable(QStringLiteral("%1 is %2 wide").arg(f->objectName()).arg(f->width())));
            QVERIFY2(out_of_view(f, w.get()).isEmpty(), qPrintable(f->objectName()));
        }

        // The log shows at least six lines.
        QTextEdit* log = &w->log_pane();
        QVERIFY2(out_of_view(log, w.get()).isEmpty(), qPrintable(out_of_view(log, w.get())));
        const qreal row = std::ceil(QFontMetricsF(log->document()->defaultFont()).lineSpacing());
        const int lines = int((log->viewport()->height() - 2 * log->document()->documentMargin()) / row);
        qInfo("%s at %.0f %%: the log shows %d lines", QTest::currentDataTag(), scale * 100, lines);
        QVERIFY2(lines >= 6, qPrintable(QString::number(lines)));
    }

    // The wrapping row keeps what the counters' fixed sizes are for: a new
    // number repaints its label and lays nothing out anew.
    void new_counts_lay_nothing_out()
    {
        open_tab(3);
        auto* stream = w->findChild<DataStreamTab*>();
        QVERIFY(stream);
        auto* frames = find_widget<QLabel>(w.get(), "frame_count_label");
        auto* points = find_widget<QLabel>(w.get(), "point_count_label");
        ScanFrame scan;
        scan.points.resize(7);
        scan.sequence = 1;
        feed(stream, scan);
        QTRY_COMPARE(frames->text(), QStringLiteral("1"));
        QApplication::processEvents();

        // Layout requests of the counters' row and everything around it, up to the tab.
        LayoutRequests requests;
        for (QWidget* p = frames->parentWidget(); p && p != page(3); p = p->parentWidget())
            requests.watched << p;
        for (QWidget* p = points->parentWidget(); p && p != page(3); p = p->parentWidget())
            requests.watched << p;
        qApp->installEventFilter(&requests);
        for (int n = 2; n <= 12; ++n) {  // one digit to two, in both counters
            scan.sequence = uint16_t(n);
            feed(stream, scan);
            QTRY_COMPARE(frames->text(), QString::number(n));
            QCOMPARE(points->text(), QString::number(7 * n));
            QApplication::processEvents();
        }
        qApp->removeEventFilter(&requests);
        QCOMPARE(requests.seen, 0);
    }
};

int main(int argc, char** argv)
{
    // As the program starts.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    WindowSizeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_size_test.moc"
