// The scan view beyond its one latest scan: where points land under zoom and
// pan, the hover read-out's nearest point, freeze, persistence and fade, the
// palette, Save Image through the dialogs, and the controls row in the tab.

#include "scan/tab/data_stream_tab.h"
#include "scan/view/lidar_visualizer.h"
#include "scan/view/scan_view_controls.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/scan_feed.h"
#include "support/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The default intensity of 200 matters to the pixel checks: the classic palette turns it into
// qRgb(200, 55, 100), the colour several tests look for in the grabbed image. Change one and the
// other must follow.
ScanPoint point(double angle, uint16_t distance, uint8_t intensity = 200)
{
    ScanPoint p;
    p.angle = angle;
    p.distance = distance;
    p.intensity = intensity;
    return p;
}

// One legacy-sized frame: 12 points 2.5 degrees apart from `start`.
QVector<ScanPoint> legacy_frame(double start, uint16_t distance, uint8_t intensity = 200)
{
    // The 12 points span 27.5 degrees, so frames started 30 degrees apart sit side by side without
    // overlap, and 12 such frames (144 points) go once round the circle.
    QVector<ScanPoint> out;
    for (int i = 0; i < 12; ++i)
        out.append(point(start + i * 2.5, distance, intensity));
    return out;
}

// Counts exact matches only, so antialiased edge pixels, whose colour is blended, are left out.
// The mask drops the alpha byte, which may differ between the image and the colour asked for.
int pixels_of(const QImage& img, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += (img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
    return n;
}

// The view with its controls, as the tab puts them together, over fake dialogs.
struct ViewFixture {
    // Members are built in this order, so root exists before it becomes the parent of view and
    // controls, and view before controls takes it. Root deletes both with itself, hence the bare
    // pointers. The dialogs outlive them, being declared first and so destroyed last.
    FakeDialogs dialogs;
    QWidget root;
    LidarVisualizer* view = new LidarVisualizer(&root);
    ScanViewControls* controls = new ScanViewControls(
        view, [this]() -> Dialogs& { return dialogs; }, &root);
    // At 400 x 400 the centre is (200, 200) and 4000 mm comes to 90 px, which the expected
    // coordinates in the tests rely on.
    ViewFixture() { view->resize(400, 400); }
};

}  // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. Since the class lives in a .cpp file,
// the moc output has to be included at the end.
class ScanViewTest : public QObject {
    Q_OBJECT
private slots:
    void transforms_data();
    void transforms();
    void drag_and_wheel_move_the_view();
    void keys_move_the_view_data();
    void keys_move_the_view();
    void nearest_point_data();
    void nearest_point();
    void hover_read_out_is_drawn();
    void freeze_keeps_the_point_set();
    void persistence_draws_the_revolution_and_fades_it();
    void palette_colours_the_points();
    void save_image_writes_a_png_of_the_view();
    void save_image_cancelled_or_failing();
    void controls_in_the_tab();
};

void ScanViewTest::transforms_data()
{
    // Rows must stream their values in the order and with the exact types of these columns: 0.0
    // for a double column, 4000 for an int one. Qt Test checks the type of each value and stops on
    // a mismatch.
    QTest::addColumn<QPointF>("anchor");  // zoom around this point ...
    QTest::addColumn<double>("factor");   // ... by this factor (1: none)
    QTest::addColumn<QPointF>("drag");    // then pan by this
    QTest::addColumn<bool>("reset");      // then reset
    QTest::addColumn<double>("angle");
    QTest::addColumn<int>("distance");
    QTest::addColumn<QPointF>("expected");
    QTest::addColumn<double>("zoom");
    // 400 x 400, 8000 mm: centre (200, 200), outer ring at 180 px.
    const QPointF c(200, 200);
    // The scale is 180 px / 8000 mm = 0.0225 px per mm, so 4000 mm at 0 degrees lies 90 px right
    // of the centre: x = 290.
    QTest::newRow("default") << c << 1.0 << QPointF() << false << 0.0 << 4000 << QPointF(290, 200) << 1.0;
    QTest::newRow("zoom 2 at the centre") << c << 2.0 << QPointF() << false << 0.0 << 4000 << QPointF(380, 200) << 2.0;
    // What lies under the cursor stays there: the centre moves away from it.
    QTest::newRow("zoom 2 at the cursor, point under it")
        << QPointF(290, 200) << 2.0 << QPointF() << false << 0.0 << 4000 << QPointF(290, 200) << 2.0;
    // Zooming by 2 around (290, 200) doubles the centre's distance from it, 90 to 180 px, so the
    // centre lands on (110, 200). There 2000 mm is 90 px, and 90 degrees points up, which gives
    // (110, 110).
    QTest::newRow("zoom 2 at the cursor, point elsewhere")
        << QPointF(290, 200) << 2.0 << QPointF() << false << 90.0 << 2000 << QPointF(110, 110) << 2.0;
    // 90 degrees is up, so the point starts at (200, 110); the pan adds (30, -20), in widget
    // pixels with y growing downwards.
    QTest::newRow("pan") << c << 1.0 << QPointF(30, -20) << false << 90.0 << 4000 << QPointF(230, 90) << 1.0;
    QTest::newRow("zoom and pan, then reset")
        << QPointF(50, 60) << 3.0 << QPointF(30, -20) << true << 0.0 << 4000 << QPointF(290, 200) << 1.0;
    // 10 mm is 0.225 px at zoom 1 and 14.4 px at the limit, so the expected x fits a MAX_ZOOM of
    // 64. If that constant changes, this coordinate must change with it.
    QTest::newRow("zoom in is bounded") << c << 1000.0 << QPointF() << false << 0.0 << 10 << QPointF(214.4, 200)
                                        << LidarVisualizer::MAX_ZOOM;
    // The outer ring shrinks from 180 to 45 px, which fits a MIN_ZOOM of 0.25. As above, the
    // coordinate is tied to the constant.
    QTest::newRow("zoom out is bounded") << c << 0.001 << QPointF() << false << 180.0 << 8000 << QPointF(155, 200)
                                         << LidarVisualizer::MIN_ZOOM;
}

// A point maps where the transform puts it, and its dot is drawn there.
void ScanViewTest::transforms()
{
    QFETCH(QPointF, anchor);
    QFETCH(double, factor);
    QFETCH(QPointF, drag);
    QFETCH(bool, reset);
    QFETCH(double, angle);
    QFETCH(int, distance);
    QFETCH(QPointF, expected);
    QFETCH(double, zoom);
    LidarVisualizer v;
    v.resize(400, 400);
    // Zoom comes before pan, as in the table: the pan is then a plain shift in pixels, not scaled
    // by the factor.
    v.zoom_at(anchor, factor);
    v.pan_by(drag);
    if (reset)
        v.reset_view();
    QCOMPARE(v.zoom(), zoom);
    const QPointF at = v.map_to_widget(angle, distance);
    // The position is computed in floating point, so it is compared with a small tolerance and a
    // failure prints where the point landed.
    QVERIFY2(std::abs(at.x() - expected.x()) < 1e-6 && std::abs(at.y() - expected.y()) < 1e-6,
             qPrintable(QStringLiteral("at (%1, %2)").arg(at.x()).arg(at.y())));
    v.update_points({point(angle, uint16_t(distance))});
    const QImage img = v.grab_image();
    // Samples the pixel just up and left of the mapped position, which still falls inside the dot.
    // An exact colour match shows that it is the dot's solid part and not a blended edge.
    QCOMPARE(img.pixel(int(expected.x()) - 1, int(expected.y()) - 1), qRgb(200, 55, 100));
}

void ScanViewTest::drag_and_wheel_move_the_view()
{
    LidarVisualizer v;
    v.resize(400, 400);
    QTest::mousePress(&v, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    // The event is built by hand so that it carries the left button as held, which makes it a
    // drag; the hover test sends a move with no button. From (100, 100) to (130, 80) the pan is
    // (30, -20).
    QMouseEvent move(QEvent::MouseMove, QPointF(130, 80), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&v, &move);
    QTest::mouseRelease(&v, Qt::LeftButton, Qt::NoModifier, QPoint(130, 80));
    QCOMPARE(v.pan(), QPointF(30, -20));

    v.reset_view();
    // An angle delta of 120 is one notch of an ordinary mouse wheel, and one notch zooms by 1.25.
    // The cursor is put where 4000 mm at 0 degrees is drawn, so that point must not move.
    QWheelEvent wheel(QPointF(290, 200), v.mapToGlobal(QPoint(290, 200)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&v, &wheel);
    QCOMPARE(v.zoom(), 1.25);
    QCOMPARE(v.map_to_widget(0, 4000), QPointF(290, 200));  // zoomed around the cursor
}

void ScanViewTest::keys_move_the_view_data()
{
    QTest::addColumn<QString>("keys");  // typed in order; "<>^v" are the arrows
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QPointF>("pan");
    QTest::addColumn<int>("play_pause");
    QTest::addColumn<int>("steps");
    const double px = LidarVisualizer::KEY_PAN_PX;
    QTest::newRow("+ zooms in around the middle") << "+" << 1.25 << QPointF() << 0 << 0;
    QTest::newRow("= is + without Shift") << "=" << 1.25 << QPointF() << 0 << 0;
    // One step out is the inverse of one step in: 1 / 1.25 = 0.8.
    QTest::newRow("- zooms out") << "-" << 0.8 << QPointF() << 0 << 0;
    // To show what lies to the left, the picture moves right, so Left adds to x and Up adds to y.
    // Right and Down subtract.
    QTest::newRow("arrows show what lies that way") << "<^" << 1.0 << QPointF(px, px) << 0 << 0;
    QTest::newRow("right and down") << ">vv" << 1.0 << QPointF(-px, -2 * px) << 0 << 0;
    // The reset comes last, after two zooms and two pans, so both have something to undo.
    QTest::newRow("0 resets zoom and pan") << "++<v0" << 1.0 << QPointF() << 0 << 0;
    // Two spaces and two periods, mixed, must give two requests of each kind and leave zoom and
    // pan alone.
    QTest::newRow("space and period are handed on") << " .. " << 1.0 << QPointF() << 2 << 2;
}

// Each key moves the view as its mouse counterpart would; the replay keys
// are passed on without touching it.
void ScanViewTest::keys_move_the_view()
{
    QFETCH(QString, keys);
    QFETCH(double, zoom);
    QFETCH(QPointF, pan);
    QFETCH(int, play_pause);
    QFETCH(int, steps);
    LidarVisualizer v;
    v.resize(400, 400);
    // The view can only receive keys if it takes the focus; StrongFocus lets it do so by Tab and
    // by click.
    QCOMPARE(v.focusPolicy(), Qt::StrongFocus);
    QSignalSpy pp(&v, &LidarVisualizer::play_pause_requested);
    QSignalSpy st(&v, &LidarVisualizer::step_requested);
    for (QChar c : keys) {
        const Qt::Key key = c == '<'   ? Qt::Key_Left
                            : c == '>' ? Qt::Key_Right
                            : c == '^' ? Qt::Key_Up
                            : c == 'v' ? Qt::Key_Down
                                       : Qt::Key(c.unicode());
        QTest::keyClick(&v, key);
    }
    QCOMPARE(v.zoom(), zoom);
    QVERIFY2(std::abs(v.pan().x() - pan.x()) < 1e-9 && std::abs(v.pan().y() - pan.y()) < 1e-9,
             qPrintable(QStringLiteral("pan (%1, %2)").arg(v.pan().x()).arg(v.pan().y())));
    // Zoomed with keys, the middle stays where it was.
    if (pan.isNull())
        QCOMPARE(v.map_to_widget(0, 0), QPointF(200, 200));
    QCOMPARE(pp.count(), play_pause);
    QCOMPARE(st.count(), steps);
}

void ScanViewTest::nearest_point_data()
{
    QTest::addColumn<bool>("persistence");
    QTest::addColumn<QPointF>("pos");
    QTest::addColumn<int>("expected");  // distance of the point found; 0: none
    // Latest scan: 0 deg 4000 mm at (290, 200), 90 deg 2000 mm at (200, 155),
    // 0 deg 9000 mm not drawn. The scan before: 180 deg 4000 mm at (110, 200).
    QTest::newRow("on a point") << false << QPointF(290, 200) << 4000;
    // (205, 160) is about 7 px from the point at (200, 155) and about 94 px from the one at (290,
    // 200).
    QTest::newRow("near, the closer of two") << false << QPointF(205, 160) << 2000;
    QTest::newRow("too far from any") << false << QPointF(250, 250) << 0;
    QTest::newRow("not drawn: not found") << false << QPointF(362, 200) << 0;
    // The position is about 3 px from the earlier point, so only its age can keep it from being
    // found.
    QTest::newRow("an earlier scan: only with persistence") << false << QPointF(112, 198) << 0;
    QTest::newRow("an earlier scan, persistence on") << true << QPointF(112, 198) << 4000;
}

void ScanViewTest::nearest_point()
{
    QFETCH(bool, persistence);
    QFETCH(QPointF, pos);
    QFETCH(int, expected);
    LidarVisualizer v;
    v.resize(400, 400);
    // Set before the scans arrive. The second update replaces the latest scan, and the first one
    // can then be found only through the kept revolution.
    v.set_persistence(persistence);
    v.update_points({point(180, 4000)});
    v.update_points({point(0, 4000), point(90, 2000), point(0.5, 9000)});
    const std::optional<ScanPoint> p = v.nearest_point(pos);
    // An empty result is turned into 0 to fit the table. No point in these scans has distance 0,
    // so the two can't be confused.
    QCOMPARE(p ? int(p->distance) : 0, expected);
}

void ScanViewTest::hover_read_out_is_drawn()
{
    LidarVisualizer v;
    v.resize(400, 400);
    v.update_points({point(0, 4000)});
    const QImage plain = v.grab_image();
    // No button is held, so this is a hover and not a drag. The cursor is about 3 px off the
    // point, near enough for the read-out.
    QMouseEvent move(QEvent::MouseMove, QPointF(292, 202), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&v, &move);
    const QImage hovered = v.grab_image();
    QVERIFY(pixels_of(hovered, qRgb(255, 255, 255)) > pixels_of(plain, qRgb(255, 255, 255)));
    // The ring around the point (grey where antialiasing blends it).
    QVERIFY(qGray(plain.pixel(290, 195)) < 60);
    // This pixel is 5 px above the point's centre: dark background without the read-out, part of
    // the ring with it.
    QVERIFY(qGray(hovered.pixel(290, 195)) > 120);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&v, &leave);
    // Once the cursor leaves, the image must match the first one exactly, so no trace of ring or
    // text may remain.
    QCOMPARE(v.grab_image(), plain);
}

void ScanViewTest::freeze_keeps_the_point_set()
{
    LidarVisualizer v;
    v.resize(400, 400);
    v.set_persistence(true);
    v.update_points(legacy_frame(0, 3000));
    v.set_frozen(true);
    const QImage frozen = v.grab_image();
    v.update_points(legacy_frame(30, 5000));
    // An empty scan is ignored too while frozen; otherwise it would wipe the points.
    v.update_points({});
    QCOMPARE(v.points().size(), 12);
    QCOMPARE(v.points().first().distance, uint16_t(3000));
    QCOMPARE(v.revolution().size(), 12);
    QCOMPARE(v.grab_image(), frozen);
    v.set_persistence(false);  // the frozen latest scan still shows
    // The counts can be equal because the revolution holds just the one frame that is also the
    // latest scan.
    QCOMPARE(pixels_of(v.grab_image(), qRgb(200, 55, 100)), pixels_of(frozen, qRgb(200, 55, 100)));
    v.set_frozen(false);
    v.update_points(legacy_frame(30, 5000));
    QCOMPARE(v.points().first().distance, uint16_t(5000));
    v.set_frozen(true);
    v.clear();  // a clear empties the view, frozen or not
    QVERIFY(v.points().isEmpty());
    QVERIFY(v.revolution().is_empty());
}

void ScanViewTest::persistence_draws_the_revolution_and_fades_it()
{
    LidarVisualizer v;
    v.resize(400, 400);
    // Persistence is still off here, yet the frames are collected: switching it on later shows the
    // whole revolution at once, without waiting for new scans.
    for (int f = 0; f < 12; ++f)
        v.update_points(legacy_frame(f * 30, 6000));
    const QRgb colour = qRgb(200, 55, 100);
    const int latest_only = pixels_of(v.grab_image(), colour);
    v.set_persistence(true);
    const int revolution = pixels_of(v.grab_image(), colour);
    QVERIFY(latest_only > 0);
    // Twelve frames against one should give roughly 12 times the pixels; 8 leaves room for dots
    // that overlap or blend.
    QVERIFY2(revolution > 8 * latest_only, qPrintable(QStringLiteral("%1 vs %2").arg(revolution).arg(latest_only)));
    v.set_fade(true);
    const QImage faded = v.grab_image();
    // The newest frame keeps its full colour; the older ones are dimmer.
    const int full = pixels_of(faded, colour);
    // Of the 12 frames only the newest stays at full colour, about a twelfth of the pixels, well
    // under the quarter allowed.
    QVERIFY(full > 0 && full < revolution / 4);
    // The last frame starts at 330 degrees, so its last point is at 330 + 11 * 2.5 = 357.5. The
    // oldest point drawn is the first one of frame 0, at 0 degrees.
    const QPointF newest = v.map_to_widget(357.5, 6000);
    QCOMPARE(faded.pixel(int(newest.x()) - 1, int(newest.y()) - 1), colour);
    const QPointF oldest = v.map_to_widget(0, 6000);
    QVERIFY(qRed(faded.pixel(int(oldest.x()) - 1, int(oldest.y()) - 1)) < 100);
}

void ScanViewTest::palette_colours_the_points()
{
    ViewFixture fx;
    auto* combo = find_widget<QComboBox>(&fx.root, "palette_combo");
    QCOMPARE(combo->currentText(), QStringLiteral("Classic"));
    fx.view->update_points({point(0, 4000, 255)});
    // The dot is centred on (290, 200); this is the same up-and-left pixel that the transform test
    // samples.
    const QPoint at(289, 199);
    QCOMPARE(fx.view->grab_image().pixel(at), qRgb(255, 0, 100));
    // The points are not sent again: a change of palette must recolour those already shown.
    combo->setCurrentText(QStringLiteral("Viridis"));
    QCOMPARE(fx.view->palette(), ScanPalette::Viridis);
    QCOMPARE(fx.view->grab_image().pixel(at), qRgb(253, 231, 37));
    combo->setCurrentText(QStringLiteral("Cividis"));
    QCOMPARE(fx.view->grab_image().pixel(at), qRgb(254, 232, 56));
    QCOMPARE(palette_colour(ScanPalette::Viridis, 0), QColor(68, 1, 84));
}

void ScanViewTest::save_image_writes_a_png_of_the_view()
{
    ViewFixture fx;
    // A size that is neither square nor the fixture's default, so the saved image can only match
    // if it takes the view's real size.
    fx.view->resize(432, 410);
    fx.view->update_points(legacy_frame(0, 4000));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("scan.png"));
    fx.dialogs.save_file_paths << path;
    QSignalSpy saved(fx.controls, &ScanViewControls::image_saved);
    find_widget<QPushButton>(&fx.root, "save_image_button")->click();
    QCOMPARE(fx.dialogs.calls.size(), 1);
    QCOMPARE(fx.dialogs.calls[0].kind, QStringLiteral("save_file"));
    QCOMPARE(fx.dialogs.calls[0].title, QStringLiteral("Save Image"));
    QCOMPARE(saved.size(), 1);
    QImage written;
    QVERIFY(written.load(path, "PNG"));
    QCOMPARE(written.size(), QSize(432, 410));
    // Loading a PNG may yield another pixel format, and QImage compares formats as well as pixels,
    // so the image is converted first.
    QCOMPARE(written.convertToFormat(QImage::Format_RGB32), fx.view->grab_image());
}

void ScanViewTest::save_image_cancelled_or_failing()
{
    ViewFixture fx;
    QTemporaryDir dir;
    // No path is queued in the fake dialogs, which stands for the user cancelling. The one call
    // counted is the save dialog, with no warning after it.
    QVERIFY(!fx.controls->save_image());  // cancelled: nothing written, nothing said
    QCOMPARE(fx.dialogs.calls.size(), 1);
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());

    // The folder "missing" does not exist, so the write fails after a path has been chosen.
    fx.dialogs.save_file_paths << dir.filePath(QStringLiteral("missing/scan.png"));
    QVERIFY(!fx.controls->save_image());
    // The calls add up over the whole test: the cancelled save dialog, the second save dialog,
    // then the warning, which is why the warning has index 2.
    QCOMPARE(fx.dialogs.calls.size(), 3);
    QCOMPARE(fx.dialogs.calls[2].kind, QStringLiteral("warning"));
    QCOMPARE(fx.dialogs.calls[2].title, QStringLiteral("Save Image"));
    QVERIFY(fx.dialogs.calls[2].text.contains(QStringLiteral("missing/scan.png")));
}

// The row under the view in the Data Stream tab drives that view; Clear
// empties the kept revolution too, and the view draws the tab's revolution.
void ScanViewTest::controls_in_the_tab()
{
    DeviceSession session;
    auto fake = std::make_unique<FakeDialogs>();
    // The session takes ownership of the fake, so a plain pointer is kept to read its recorded
    // calls afterwards. It stays valid as long as the session holds on to the fake.
    FakeDialogs* dialogs = fake.get();
    session.set_dialogs(std::move(fake));
    DataStreamTab tab(session);
    auto* view = find_widget<LidarVisualizer>(&tab, "lidar_visualizer");
    auto* persistence = find_widget<QCheckBox>(&tab, "persistence_check");
    auto* fade = find_widget<QCheckBox>(&tab, "fade_check");
    auto* freeze = find_widget<QCheckBox>(&tab, "freeze_check");
    QCOMPARE(find_widget<QLabel>(&tab, "palette_label")->buddy(), find_widget<QComboBox>(&tab, "palette_combo"));
    QVERIFY(!persistence->isChecked() && !fade->isChecked() && !freeze->isChecked());
    // Fade only has an effect on the older scans of a revolution, so its box is disabled until
    // persistence is on.
    QVERIFY(!fade->isEnabled());
    persistence->click();
    QVERIFY(view->persistence());
    QVERIFY(fade->isEnabled());
    fade->click();
    QVERIFY(view->fade());
    freeze->click();
    QVERIFY(view->frozen());
    // Unfreezes again, since a frozen view would ignore the scans fed below.
    freeze->click();

    // Zooming around a corner shifts the centre as well, so the reset has both a zoom and a pan to
    // undo.
    view->zoom_at(QPointF(10, 10), 4);
    find_widget<QPushButton>(&tab, "reset_view_button")->click();
    QCOMPARE(view->zoom(), 1.0);
    QCOMPARE(view->pan(), QPointF());

    ScanFrame frame;
    frame.points = legacy_frame(0, 4000);
    feed(&tab, frame);
    QCOMPARE(view->revolution().size(), 12);
    tab.clear_visualizer();
    QVERIFY(view->revolution().is_empty());

    // The view draws the tab's revolution, the one "Export…" writes: it takes
    // new scans only while the view does.
    QCOMPARE(&view->revolution(), &tab.revolution());
    feed(&tab, frame);
    ScanFrame next;
    next.points = legacy_frame(30, 5000);
    auto* auto_update = find_widget<QCheckBox>(&tab, "auto_update_checkbox");
    // The next scan is offered twice and must be dropped twice: first while frozen, then with auto
    // update off. Auto update goes off before the freeze is lifted, so at no moment would both let
    // a scan in.
    freeze->click();
    feed(&tab, next);
    auto_update->click();
    freeze->click();
    feed(&tab, next);
    QCOMPARE(tab.revolution().size(), 12);
    QCOMPARE(tab.revolution().points().last().distance, uint16_t(4000));
    auto_update->click();
    feed(&tab, next);
    // The second frame covers 30 to 57.5 degrees and the first 0 to 27.5, so nothing is replaced
    // and 12 + 12 points remain.
    QCOMPARE(tab.revolution().size(), 24);
    QCOMPARE(tab.revolution().points().last().distance, uint16_t(5000));
    // Empties the revolution so that the batch below is counted from zero: 3 frames of 12 points
    // make 36.
    tab.clear_visualizer();

    // Every scan of a batch goes into the revolution drawn, not only the one
    // the view shows as the latest.
    ScanBatch batch;
    for (double start : {0.0, 30.0, 60.0}) {
        ScanFrame f;
        f.points = legacy_frame(start, 3000);
        batch.add(f);
    }
    tab.take_batch(batch);
    settle(&tab);
    // The latest scan is the last frame of the batch, the one starting at 60 degrees.
    QCOMPARE(view->points().first().angle, 60.0);
    QCOMPARE(view->revolution().size(), 36);
    tab.clear_visualizer();

    // Save Image goes through the session's dialogs, set after the tab was built.
    find_widget<QPushButton>(&tab, "save_image_button")->click();
    // A count of 1 also shows that nothing earlier in this test opened a dialog.
    QCOMPARE(dialogs->calls.size(), 1);
    QCOMPARE(dialogs->calls[0].kind, QStringLiteral("save_file"));
}

// Supplies main() with a QApplication, which has to exist before any widget is created.
QTEST_MAIN(ScanViewTest)
#include "scan_view_test.moc"
