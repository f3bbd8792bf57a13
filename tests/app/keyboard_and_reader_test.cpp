// The whole window as a keyboard and a screen reader meet it: every input on
// every tab has a spoken name, Ctrl+1..6 open the tabs, Tab walks each tab in
// the order it is drawn and reaches every enabled control. Also where the
// installed tool finds its logo.

#include "app/accessibility.h"
#include "app/install_paths.h"
#include "app/lidar_test_tool.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <memory>

namespace {

// What a screen reader says for `w`.
QString spoken_name(QWidget* w)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(QAccessible::Name).trimmed() : QString();
}

// A widget a user types into, picks from, reads or presses; the line edit
// inside a spin box or combo box belongs to that box.
bool needs_name(QWidget* w)
{
    if (qobject_cast<QLineEdit*>(w))
        return !qobject_cast<QAbstractSpinBox*>(w->parentWidget()) && !qobject_cast<QComboBox*>(w->parentWidget());
    return qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QTextEdit*>(w) ||
           qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QAbstractButton*>(w);
}

QString describe(QWidget* w)
{
    if (!w)
        return QStringLiteral("no widget");
    const QString id = w->objectName().isEmpty() ? spoken_name(w) : w->objectName();
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), id);
}

// Rectangle of `w` in window coordinates.
QRect in_window(QWidget* w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// Reading order: `b` comes before `a` when it lies wholly above it, or beside
// it (overlapping rows) wholly to its left. Side-by-side panes (a splitter)
// are read one after the other: a pane to the right that reaches higher than
// the last control of the left pane is not before it.
bool reads_before(const QRect& b, const QRect& a)
{
    if (b.bottom() < a.top())
        return true;
    const bool beside = b.top() <= a.bottom() && a.top() <= b.bottom();
    return beside && b.right() < a.left();
}

// True when `b` lies in a later pane of a splitter than `a`: it is read after
// `a`, wherever it stands in that pane.
bool in_later_pane(QWidget* b, QWidget* a)
{
    for (QWidget* p = a->parentWidget(); p; p = p->parentWidget()) {
        auto* splitter = qobject_cast<QSplitter*>(p);
        if (!splitter || !splitter->isAncestorOf(b))
            continue;
        auto pane_of = [splitter](QWidget* w) {
            for (int i = 0; i < splitter->count(); ++i)
                if (splitter->widget(i) == w || splitter->widget(i)->isAncestorOf(w))
                    return i;
            return -1;
        };
        return pane_of(b) > pane_of(a);
    }
    return false;
}

}  // namespace

class KeyboardAndReaderTest : public QObject {
    Q_OBJECT
    std::unique_ptr<LidarTestTool> w;
    QTabWidget* tabs = nullptr;

    void activate()
    {
        w->show();
        QApplication::setActiveWindow(w.get());
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
    }

private slots:
    void init()
    {
        w = std::make_unique<LidarTestTool>();
        w->session().set_dialogs(std::make_unique<FakeDialogs>());
        tabs = find_widget<QTabWidget>(w.get(), "tabs");
    }
    void cleanup() { w.reset(); }

    void every_input_on_every_tab_has_a_spoken_name()
    {
        QCOMPARE(tabs->count(), 6);
        QStringList unnamed;
        for (QWidget* c : w->findChildren<QWidget*>()) {
            if (needs_name(c) && spoken_name(c).isEmpty())
                unnamed << describe(c);
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable("no spoken name: " + unnamed.join(", ")));
    }

    void captions_name_their_inputs_data()
    {
        QTest::addColumn<QString>("object_name");
        QTest::addColumn<QString>("name");
        QTest::newRow("host") << "host_input"
                              << "Host";
        QTest::newRow("port") << "port_input"
                              << "Port";
        QTest::newRow("device list") << "device_combo"
                                     << "Found devices";
        QTest::newRow("local ip, grid cell") << "ip_input"
                                             << "Local IP";
        QTest::newRow("remote udp port") << "remote_udp_port_input"
                                         << "Remote UDP Port (TX)";
        QTest::newRow("motor speed, grid") << "motor_speed_input"
                                           << "Target Speed (Hz)";
        QTest::newRow("stream udp port") << "udp_port_input_stream"
                                         << "UDP Port";
        QTest::newRow("max distance") << "max_distance_input"
                                      << "Max Distance";
        QTest::newRow("firmware file") << "ota_file_path"
                                       << "File";
        QTest::newRow("command code") << "custom_cmd_input"
                                      << "Command Code";
        QTest::newRow("command data") << "custom_data_input"
                                      << "Data (hex)";
        QTest::newRow("check box, own text") << "use_flash_checkbox"
                                             << "Use Flash Config";
        QTest::newRow("pane in a group box") << "data_display"
                                             << "Data Details";
        QTest::newRow("pane in a tab") << "version_display"
                                       << "Version Info output";
    }
    void captions_name_their_inputs()
    {
        QFETCH(QString, object_name);
        QFETCH(QString, name);
        auto* input = find_widget<QWidget>(w.get(), object_name);
        QVERIFY(input);
        QCOMPARE(spoken_name(input), name);
        // A caption is the input's buddy, so a reader relates the two and a
        // mnemonic in it would move the focus to the input.
        if (qobject_cast<QAbstractButton*>(input) || qobject_cast<QTextEdit*>(input) ||
            object_name == QLatin1String("device_combo"))
            return;
        bool has_buddy = false;
        for (QLabel* l : w->findChildren<QLabel*>())
            has_buddy = has_buddy || l->buddy() == input;
        QVERIFY(has_buddy);
    }

    void spoken_caption_drops_colon_and_mnemonic_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("spoken");
        QTest::newRow("colon") << "UDP Port:"
                               << "UDP Port";
        QTest::newRow("blanks") << "  Host:  "
                                << "Host";
        QTest::newRow("mnemonic") << "&Host:"
                                  << "Host";
        QTest::newRow("literal ampersand") << "R&&D:"
                                           << "R&D";
        QTest::newRow("no colon") << "Data Details"
                                  << "Data Details";
        QTest::newRow("colon inside") << "Time: left:"
                                      << "Time: left";
    }
    void spoken_caption_drops_colon_and_mnemonic()
    {
        QFETCH(QString, label);
        QFETCH(QString, spoken);
        QCOMPARE(spoken_caption(label), spoken);
    }

    // Ctrl+N opens tab N and puts the focus into it; Tab then visits the
    // tab's enabled controls in reading order, each of them, and leaves.
    void each_tab_by_ctrl_number_then_tab_in_reading_order()
    {
        activate();
        const QStringList titles = {"Version Info", "Network Config", "LiDAR Control",
                                    "Data Stream",  "OTA Upgrade",    "Advanced"};
        QCOMPARE(tabs->count(), titles.size());
        for (int i = 0; i < tabs->count(); ++i) {
            QCOMPARE(tabs->tabText(i), titles[i]);
            QWidget* page = tabs->widget(i);
            QTest::keyClick(w.get(), Qt::Key(Qt::Key_1 + i), Qt::ControlModifier);
            QCOMPARE(tabs->currentIndex(), i);
            QWidget* focus = QApplication::focusWidget();
            QVERIFY2(focus && page->isAncestorOf(focus), qPrintable(titles[i] + ": focus not in the tab"));

            QList<QWidget*> visited{focus};
            bool left_page = false;
            for (int steps = 0; steps < 100 && !left_page; ++steps) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QWidget* next = QApplication::focusWidget();
                left_page = next && !page->isAncestorOf(next);
                if (!next || left_page || visited.contains(next))
                    break;
                const QWidget* last = visited.last();
                QVERIFY2(in_later_pane(next, const_cast<QWidget*>(last)) ||
                             !reads_before(in_window(next), in_window(const_cast<QWidget*>(last))),
                         qPrintable(QStringLiteral("%1: Tab goes back from %2 to %3")
                                        .arg(titles[i], describe(const_cast<QWidget*>(last)), describe(next))));
                visited << next;
            }
            // An editable text box would keep Tab for itself; the focus must go on.
            QVERIFY2(left_page,
                     qPrintable(
                         QStringLiteral("%1: Tab stays at %2").arg(titles[i], describe(QApplication::focusWidget()))));
            QStringList missed;
            for (QWidget* c : page->findChildren<QWidget*>()) {
                const bool reachable =
                    c->isVisible() && c->isEnabled() && (c->focusPolicy() & Qt::TabFocus) && !c->focusProxy();
                if (reachable && !visited.contains(c))
                    missed << describe(c);
            }
            QVERIFY2(missed.isEmpty(), qPrintable(titles[i] + ": Tab never reaches " + missed.join(", ")));
        }
    }

    void logo_beside_the_program_or_under_share()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString bin = root.filePath("bin");
        const QString share = root.filePath("share/lidar-test-tool/assets");
        QVERIFY(QDir().mkpath(bin));
        QCOMPARE(logo_path_for(bin), QString());

        QVERIFY(QDir().mkpath(share));
        QVERIFY(QFile::copy(LIDAR_SOURCE_DIR "/assets/logo.png", share + "/logo.png"));
        QCOMPARE(logo_path_for(bin), QDir::cleanPath(share + "/logo.png"));

        // A build tree keeps the logo beside the program; that one wins.
        QVERIFY(QDir().mkpath(bin + "/assets"));
        QVERIFY(QFile::copy(LIDAR_SOURCE_DIR "/assets/logo.png", bin + "/assets/logo.png"));
        QCOMPARE(logo_path_for(bin), QDir::cleanPath(bin + "/assets/logo.png"));

        // A directory of that name is no icon.
        QVERIFY(QFile::remove(bin + "/assets/logo.png") && QFile::remove(share + "/logo.png"));
        QVERIFY(QDir().mkpath(share + "/logo.png"));
        QCOMPARE(logo_path_for(bin), QString());
    }
};

QTEST_MAIN(KeyboardAndReaderTest)
#include "keyboard_and_reader_test.moc"
