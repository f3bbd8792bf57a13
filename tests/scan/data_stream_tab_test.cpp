// The Data Stream tab over a session: counters, details, status blocks,
// the polar view's pixels, start/stop through the button, the stream commands
// over a loopback command link, and the simulated device streaming to it.

#include "core/timings.h"
#include "scan/scan_codec.h"
#include "scan/tab/data_stream_tab.h"
#include "scan/udp_client.h"
#include "scan/view/lidar_visualizer.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/log_capture.h"
#include "support/scan_feed.h"
#include "support/scan_fixtures.h"
#include "support/sim_stream.h"
#include "support/timings_guard.h"
#include "support/widgets.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QtTest>

using namespace scanfx;

namespace {

// Log lines without their time stamp: "[i] message" / "[X] message".
QStringList log_lines(const DeviceSession& s)
{
    return captured_log(s);
}

// The default intensity of 200 is drawn as the colour (200, 55, 100), the one view_pixels searches
// for. Angles are in degrees and distances in mm.
ScanPoint point(double angle, uint16_t distance, uint8_t intensity = 200)
{
    ScanPoint p;
    p.angle = angle;
    p.distance = distance;
    p.intensity = intensity;
    return p;
}

// Builds a predictable scan: points 2.5 degrees apart, starting at 1000 mm and 1 mm further each.
// scan(12) runs from 0 to 27.5 degrees and 1000 to 1011 mm, all inside the view's default 8000 mm.
// The scan's own frame_count is not set here, so the details print it as frame #0 unless a test
// sets it.
ScanFrame scan(int n_points, uint16_t sequence = 0)
{
    ScanFrame f;
    f.sequence = sequence;
    for (int i = 0; i < n_points; ++i)
        f.points.append(point(i * 2.5, uint16_t(1000 + i)));
    return f;
}

// Paints the view synchronously into an image of its own size, so pixel tests need neither a shown
// window nor the event loop.
QImage render(LidarVisualizer& v)
{
    QImage img(v.size(), QImage::Format_RGB32);
    // White is a colour the view does not use for its background, so an area it failed to paint
    // would show up in the black corner checks.
    img.fill(Qt::white);
    v.render(&img);
    return img;
}

// Counts exact colour matches. The mask drops the alpha byte, so only red, green and blue decide.
int pixels_of(const QImage& img, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += (img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
    return n;
}

// Looks at the 7 x 7 square around the centre, 197 to 203 in a 400 x 400 image. It asks for red to
// exceed green by more than 20 instead of one exact colour, because other drawing partly covers
// the mark. A drawn point this close to the centre would count as well, so test points must lie
// further out.
int reddish_pixels_near_centre(const QImage& img)
{
    int n = 0;
    for (int y = img.height() / 2 - 3; y <= img.height() / 2 + 3; ++y)
        for (int x = img.width() / 2 - 3; x <= img.width() / 2 + 3; ++x)
            n += qRed(img.pixel(x, y)) > qGreen(img.pixel(x, y)) + 20;
    return n;
}

}  // namespace

// Qt Test runs each private slot as a test, except the fixture slots and those ending in _data,
// which supply the rows for the test of the same name. init() and cleanup() surround every test
// and every row, so each one gets a fresh session and tab. Most tests feed decoded records
// straight into the tab; those that call start_listening() use a real UDP socket on the local
// machine.
class DataStreamTabTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void tab_defaults();
    void auto_update_off_keeps_view();
    void progress_line_every_tenth_frame_and_restart();
    void view_pixels_data();
    void view_pixels();
    void wrapped_angle_draws_like_its_remainder();
    void view_paints_are_coalesced();
    void status_appended_then_replaced();
    void status_blocks_are_bounded_data();
    void status_blocks_are_bounded();
    void drops_while_ui_busy_are_shown();
    void batched_reports_come_with_the_next_rewrite();
    void clear_empties_view_only();
    void unified_scan_without_points();
    void fast_scans_show_the_newest();
    void batch_is_handled_like_single_records();
    void failed_start_changes_nothing();
    void stream_commands_over_the_link();
    void simulated_device_streams_to_the_window_data();
    void simulated_device_streams_to_the_window();

    void scan_port_follows_the_target();

private:
    // Created in init() and deleted in cleanup(). It has to outlive the tab, which is built on it.
    DeviceSession* session = nullptr;
    std::unique_ptr<TimingsGuard> keep_timings;
    DataStreamTab* w = nullptr;
    // Not owned: the session holds the object, so this pointer is valid only as long as the
    // session is.
    FakeDialogs* dialogs = nullptr;
    // This and the widget pointers below belong to the tab. init() looks them up again for each
    // test, and they dangle once cleanup() has deleted the tab.
    QSpinBox* udp_port_input_stream = nullptr;
    QPushButton* udp_listen_btn = nullptr;
    QLabel* frame_count_label = nullptr;
    QLabel* point_count_label = nullptr;
    QLabel* frame_rate_label = nullptr;
    QLabel* frames_lost_label = nullptr;
    LidarVisualizer* lidar_visualizer = nullptr;
    QCheckBox* auto_update_checkbox = nullptr;
    QSpinBox* max_distance_input = nullptr;
    QTextEdit* data_display = nullptr;
    // Declared outside the slots section on purpose of behaviour: as a plain method, Qt Test does
    // not run it as a test.
    uint16_t start_listening();
};

// Runs once, before the first init(). The values set here are therefore already in place when each
// test's TimingsGuard is created, and they are what the guard goes back to.
void DataStreamTabTest::initTestCase()
{
    // A short receive timeout keeps the receiver thread's waits brief, so stopping it does not
    // slow each test down.
    timings().udp_recv_timeout_s = 0.2;
    timings().scan_display_refresh_ms = 0;  // every scan shown at once; the coalescing has its own test
    timings().link_connect_timeout_s = 2.0;
}

void DataStreamTabTest::init()
{
    keep_timings = std::make_unique<TimingsGuard>();
    session = new DeviceSession;
    // Capturing starts before the tab exists, so the log is complete from the tab's construction
    // on.
    capture_log(*session);
    auto fake = std::make_unique<FakeDialogs>();
    // The raw pointer must be taken before the move below, which leaves the unique_ptr empty.
    dialogs = fake.get();
    session->set_dialogs(std::move(fake));
    w = new DataStreamTab(*session);
    udp_port_input_stream = find_widget<QSpinBox>(w, "udp_port_input_stream");
    udp_listen_btn = find_widget<QPushButton>(w, "udp_listen_btn");
    frame_count_label = find_widget<QLabel>(w, "frame_count_label");
    point_count_label = find_widget<QLabel>(w, "point_count_label");
    frame_rate_label = find_widget<QLabel>(w, "frame_rate_label");
    frames_lost_label = find_widget<QLabel>(w, "frames_lost_label");
    lidar_visualizer = find_widget<LidarVisualizer>(w, "lidar_visualizer");
    auto_update_checkbox = find_widget<QCheckBox>(w, "auto_update_checkbox");
    max_distance_input = find_widget<QSpinBox>(w, "max_distance_input");
    data_display = find_widget<QTextEdit>(w, "data_display");
}

void DataStreamTabTest::cleanup()
{
    keep_timings.reset();  // what a test changed goes back to the test case's own
    // The tab goes before the session it refers to; the other order would leave its destructor
    // with a dead session.
    delete w;
    w = nullptr;
    delete session;
    session = nullptr;
}

// Picks a free port, enters it and clicks the button. The button is a toggle, so call this only
// while the tab is not listening: a click on a running receiver would stop it. The result of the
// start is not checked here.
uint16_t DataStreamTabTest::start_listening()
{
    const uint16_t port = free_udp_port();
    udp_port_input_stream->setValue(port);
    udp_listen_btn->click();
    return port;
}

void DataStreamTabTest::tab_defaults()
{
    QCOMPARE(udp_port_input_stream->value(), 7000);
    QCOMPARE(udp_port_input_stream->minimum(), 1);
    QCOMPARE(udp_port_input_stream->maximum(), 65535);
    QCOMPARE(udp_listen_btn->text(), QStringLiteral("Start UDP Listening"));
    QCOMPARE(frame_count_label->text(), QStringLiteral("0"));
    QCOMPARE(point_count_label->text(), QStringLiteral("0"));
    QVERIFY(auto_update_checkbox->isChecked());
    QCOMPARE(max_distance_input->value(), 8000);
    QCOMPARE(max_distance_input->minimum(), 1000);
    QCOMPARE(max_distance_input->maximum(), 20000);
    QCOMPARE(max_distance_input->suffix(), QStringLiteral(" mm"));
    QCOMPARE(lidar_visualizer->minimumSize(), QSize(400, 400));
    QVERIFY(data_display->isReadOnly());
    // The box sets the view's scale.
    QCOMPARE(lidar_visualizer->max_distance(), 8000);
    // 12000 lies inside the box's range of 1000 to 20000, so it is taken unclamped and must reach
    // the view unchanged.
    max_distance_input->setValue(12000);
    QCOMPARE(lidar_visualizer->max_distance(), 12000);
}

void DataStreamTabTest::auto_update_off_keeps_view()
{
    // The first scan fills the view while auto update is still on, giving the 12 points that must
    // survive the second one.
    feed(w, scan(12));
    QCOMPARE(lidar_visualizer->points().size(), 12);
    auto_update_checkbox->setChecked(false);
    ScanFrame next = scan(3, 99);
    // A number of its own for the scan, different from the count of scans received: the label must
    // show 2, counted by the tab, and not 5.
    next.frame_count = 5;
    feed(w, next);
    QCOMPARE(lidar_visualizer->points().size(), 12);
    // Only the view is frozen. Both scans are counted, 12 + 3 = 15 points, and the details show
    // the newer one.
    QCOMPARE(frame_count_label->text(), QStringLiteral("2"));
    QCOMPARE(point_count_label->text(), QStringLiteral("15"));
    QCOMPARE(data_display->toPlainText(), format_scan_details(next));
}

// The progress line on the 10th and 20th scan only; a stop keeps counters,
// view and details; a start zeroes the counters (not the view or the details),
// so the line comes back after the 10th scan of the new period.
void DataStreamTabTest::progress_line_every_tenth_frame_and_restart()
{
    const uint16_t port = start_listening();
    QCOMPARE(udp_listen_btn->text(), QStringLiteral("Stop UDP Listening"));
    QCOMPARE(log_lines(*session).last(), QStringLiteral("[i] UDP listening started on port %1").arg(port));
    // 25 scans pass the tenth and twentieth but not the thirtieth, so exactly two lines are due:
    // 10 x 12 = 120 and 20 x 12 = 240 points.
    for (int i = 1; i <= 25; ++i)
        feed(w, scan(12, uint16_t(i)));
    QCOMPARE(log_lines(*session).filter(QStringLiteral("UDP: Received")),
             QStringList({QStringLiteral("[i] UDP: Received 10 frames, 120 points"),
                          QStringLiteral("[i] UDP: Received 20 frames, 240 points")}));

    udp_listen_btn->click();
    QVERIFY(!w->udp_client().is_running);
    QCOMPARE(udp_listen_btn->text(), QStringLiteral("Start UDP Listening"));
    QCOMPARE(log_lines(*session).last(), QStringLiteral("[i] UDP listening stopped"));
    QCOMPARE(frame_count_label->text(), QStringLiteral("25"));
    const QString details = data_display->toPlainText();
    // Sequence 25 identifies the last scan fed. The frame number is 0 because scan() leaves it at
    // its default.
    QVERIFY(details.startsWith(QStringLiteral("=== Frame #0 ===\nTimestamp: 0 ms\nSequence: 25\n")));

    start_listening();
    QCOMPARE(w->total_frames(), 0u);
    QCOMPARE(w->total_points(), 0u);
    QCOMPARE(frame_count_label->text(), QStringLiteral("0"));
    QCOMPARE(point_count_label->text(), QStringLiteral("0"));
    QCOMPARE(data_display->toPlainText(), details);
    QCOMPARE(lidar_visualizer->points().size(), 12);
    // Nine scans after the restart must add no line, so the filter still finds the two old ones.
    // Had the count gone on from 25, the fifth of these would have been the thirtieth scan and
    // logged a line.
    for (int i = 1; i <= 9; ++i)
        feed(w, scan(1));
    QCOMPARE(log_lines(*session).filter(QStringLiteral("UDP: Received")).size(), 2);
    // The tenth scan of the new period brings the line. Its 10 points show that the point total
    // was zeroed along with the frame count.
    feed(w, scan(1));
    QCOMPARE(log_lines(*session).last(), QStringLiteral("[i] UDP: Received 10 frames, 10 points"));
}

void DataStreamTabTest::view_pixels_data()
{
    QTest::addColumn<int>("max_distance");
    QTest::addColumn<double>("angle");
    QTest::addColumn<int>("distance");
    // The expected positions follow from radius = distance / max_distance x 180 px, with angles
    // running anticlockwise from the right. For 90 degrees and 4000 of 8000 mm that is 90 px
    // straight up, a centre at (200, 110); the row samples (199, 109), just beside it but still
    // within the dot.
    QTest::addColumn<QPoint>("pixel");  // inside the drawn dot; null: nothing drawn
    // 400 x 400: centre (200, 200), outer ring at 180 px.
    QTest::newRow("0 mm: skipped") << 8000 << 0.0 << 0 << QPoint();
    // The limit is inclusive: 8000 mm is drawn on the ring in the next row, while one more is
    // skipped.
    QTest::newRow("8001 mm: skipped") << 8000 << 0.0 << 8001 << QPoint();
    QTest::newRow("8000 mm: on the outer ring") << 8000 << 0.0 << 8000 << QPoint(379, 199);
    QTest::newRow("90 deg: straight up") << 8000 << 90.0 << 4000 << QPoint(199, 109);
    QTest::newRow("180 deg: left") << 8000 << 180.0 << 2000 << QPoint(153, 199);
    QTest::newRow("16000 scale: 8000 at half radius") << 16000 << 0.0 << 8000 << QPoint(289, 199);
    QTest::newRow("16000 scale: 16001 skipped") << 16000 << 0.0 << 16001 << QPoint();
    // 8001 mm was out of range at the 8000 scale and is drawn here, so the limit follows the set
    // scale. 8001 / 16000 x 180 is about 90 px, straight down from 200 to 290.
    QTest::newRow("16000 scale: 8001 drawn") << 16000 << 270.0 << 8001 << QPoint(199, 289);
}

void DataStreamTabTest::view_pixels()
{
    QFETCH(int, max_distance);
    QFETCH(double, angle);
    QFETCH(int, distance);
    QFETCH(QPoint, pixel);
    LidarVisualizer v;
    v.resize(400, 400);
    // Set before the points, so the scale is in force when they are handed over and painted.
    v.set_max_distance(max_distance);
    const QRgb colour = qRgb(200, 55, 100);  // intensity 200: (200, 255 - 200, 100)
    v.update_points({point(angle, uint16_t(distance), 200)});
    const QImage img = render(v);
    // Opposite corners must be black: the image started out white, so this shows the background
    // reaches the edges.
    QCOMPARE(img.pixel(0, 0), qRgb(0, 0, 0));
    QCOMPARE(img.pixel(399, 399), qRgb(0, 0, 0));
    QVERIFY(reddish_pixels_near_centre(img) > 0);  // the centre mark, partly under the spokes
    // QPoint() is (0, 0), which counts as null. No real expectation can clash with it, as that
    // corner is background.
    if (pixel.isNull()) {
        QCOMPARE(pixels_of(img, colour), 0);
    } else {
        QCOMPARE(img.pixel(pixel), colour);
        // The upper bound catches a point drawn twice or too large, which the single sampled pixel
        // would not reveal.
        QVERIFY(pixels_of(img, colour) <= 16);  // one 4 x 4 dot
    }
}

void DataStreamTabTest::wrapped_angle_draws_like_its_remainder()
{
    LidarVisualizer v;
    v.resize(400, 400);
    // 386.5 - 360 = 26.5 degrees, and 6000 of 8000 mm puts the dot 135 px from the centre.
    // Intensity 10 gives the colour (10, 245, 100).
    v.update_points({point(386.5, 6000, 10)});
    const QImage wrapped = render(v);
    v.update_points({point(26.5, 6000, 10)});
    const QImage plain = render(v);
    QCOMPARE(pixels_of(plain, qRgb(10, 245, 100)), pixels_of(wrapped, qRgb(10, 245, 100)));
    QVERIFY(pixels_of(plain, qRgb(10, 245, 100)) > 0);
    QCOMPARE(wrapped, plain);
    // An empty view must differ from the one with the point. Without this, the equality above
    // could also hold if points left no trace.
    v.update_points({});
    QVERIFY(render(v) != plain);
}

// Scans arriving right after a paint share one later paint instead of one each.
void DataStreamTabTest::view_paints_are_coalesced()
{
    // Counts paint events on their way to the view. Returning false lets them through, so the view
    // still paints as usual. The object is declared before the view and so outlives it.
    struct PaintCount : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } count;
    timings().scan_view_min_repaint_ms = 200;
    LidarVisualizer v;
    v.resize(400, 400);
    v.installEventFilter(&count);
    // Hidden widgets get no paint events, so the view must be shown and exposed before there is
    // anything to count.
    v.show();
    QVERIFY(QTest::qWaitForWindowExposed(&v));
    QTRY_VERIFY(count.paints > 0);
    // The baseline is taken after the first paint, since exposing the window can cause more than
    // one.
    const int before = count.paints;
    for (int i = 0; i < 5; ++i) {
        // Each pass of the event loop gives a pending paint the chance to run. Without the 200 ms
        // limit the five updates could cause up to five paints; with it they share one.
        v.update_points({point(i * 10.0, 4000)});
        QCoreApplication::processEvents();  // a pass of the event loop per scan
    }
    QTRY_COMPARE(count.paints, before + 1);
    // A short extra wait, to catch a surplus paint that follows directly on the shared one.
    QTest::qWait(50);
    QCOMPARE(count.paints, before + 1);
    // The last update had i = 4, so 4 x 10 = 40 degrees: the view holds the newest scan, not the
    // one that first asked for the paint.
    QCOMPARE(v.points().first().angle, 40.0);
}

void DataStreamTabTest::status_appended_then_replaced()
{
    uint32_t counter = 0;
    DecodedDatagram legacy_status, unified_status;
    decode_datagram(legacy(2, QByteArray::fromHex("01020aff"), 77, 8), counter, legacy_status);
    decode_datagram(unified(2, unified_status_body()), counter, unified_status);

    const ScanFrame first = scan(2, 1);
    feed(w, first);
    feed(w, legacy_status.status);
    feed(w, unified_status.status);
    // Reports are appended in order of arrival, each after one line break; the next scan then
    // replaces the whole text, reports included.
    QCOMPARE(data_display->toPlainText(), format_scan_details(first) + QLatin1Char('\n') +
                                              format_status_update(legacy_status.status) + QLatin1Char('\n') +
                                              format_status_update(unified_status.status));
    const ScanFrame second = scan(1, 2);
    feed(w, second);
    QCOMPARE(data_display->toPlainText(), format_scan_details(second));
    QCOMPARE(w->total_frames(), 2u);  // status reports are not frames
}

void DataStreamTabTest::status_blocks_are_bounded_data()
{
    QTest::addColumn<bool>("scan_first");
    QTest::addColumn<int>("batch");  // reports per batch; 0: one by one
    QTest::newRow("below a scan") << true << 0;
    QTest::newRow("no scan yet") << false << 0;
    QTest::newRow("below a scan, in batches") << true << 64;
    QTest::newRow("no scan yet, in batches") << false << 64;
}

// Status reports without a scan between them: the pane keeps the scan and
// the newest blocks only; the next scan replaces them all.
void DataStreamTabTest::status_blocks_are_bounded()
{
    QFETCH(bool, scan_first);
    QFETCH(int, batch);
    // Thirty reports more than the pane keeps are sent, so the thirty oldest must be gone at the
    // end.
    const int kept = DataStreamTab::STATUS_BLOCKS_KEPT;
    const ScanFrame first = scan(2, 1);
    if (scan_first)
        feed(w, first);
    uint32_t counter = 0;
    QStringList blocks;
    ScanBatch b;
    for (int i = 0; i < kept + 30; ++i) {
        DecodedDatagram d;
        // Bodies of different lengths: blocks of one and of several lines.
        const QByteArray body = i % 3 ? QByteArray(i % 7, char(i)) : QByteArray();
        // Odd i gives a legacy report with the varying body, even i a unified one with a fixed
        // body. For example i = 1 has one byte, i = 5 has five and i = 3 none. Trimming therefore
        // cannot rely on a fixed number of lines per block.
        decode_datagram(i % 2 ? legacy(2, body, 77, uint16_t(i)) : unified(2, unified_status_body(), 1, uint16_t(i)),
                        counter, d);
        blocks << format_status_update(d.status);
        if (!batch) {
            feed(w, d.status);
            continue;
        }
        b.add(d.status);
        // Hands over a full batch, or whatever is left at the last report (index kept + 29).
        // Without the second condition an incomplete last batch would never reach the tab.
        if (b.order.size() == batch || i == kept + 29) {
            w->on_scan_batch_received(b);
            b = ScanBatch();
        }
    }
    const QStringList newest = blocks.mid(blocks.size() - kept);
    // Without a scan the text starts directly with the oldest kept block, with no empty line
    // before it.
    QCOMPARE(data_display->toPlainText(), (scan_first ? format_scan_details(first) + QLatin1Char('\n') : QString()) +
                                              newest.join(QLatin1Char('\n')));
    const ScanFrame next = scan(1, 500);
    feed(w, next);
    QCOMPARE(data_display->toPlainText(), format_scan_details(next));
}

// Scans the window had no time for are counted and shown as such.
void DataStreamTabTest::drops_while_ui_busy_are_shown()
{
    // Limits how much may wait for the UI thread. It is small enough for 1000 scans to overflow
    // it, and it is set before the receiver starts.
    timings().scan_ui_backlog_bytes = 128 * 1024;
    QLabel* ui_dropped_label = find_widget<QLabel>(w, "ui_dropped_label");
    const uint16_t port = start_listening();
    UdpClient& rx = w->udp_client();
    Sender tx;
    // No events run meanwhile: the UI thread is "busy". Sent in steps the
    // receiver keeps up with, so the socket drops none.
    for (int sent = 0; sent < 1000;) {
        // Sends a hundred at a time, then waits until the receiver has accounted for them as
        // either handed over or dropped. After the second round, for instance, both counters must
        // add up to 200.
        for (int i = 0; i < 100; ++i, ++sent)
            tx.send(port, legacy_scan(0, {}, 0, 0, uint16_t(sent)));
        QElapsedTimer waited;
        waited.start();
        // The wait sleeps and does not process events, as that would empty the backlog and no
        // drops would occur. The 5 s limit keeps a datagram lost on the way from hanging the test.
        while (rx.frame_count + rx.records_dropped_busy < uint64_t(sent) && waited.elapsed() < 5000)
            QThread::msleep(2);
    }
    // Stable from here on: all that was sent has been accounted for, so the counter can be
    // compared later.
    const uint64_t dropped = rx.records_dropped_busy;
    QVERIFY(dropped > 0);
    // This is the first point where the event loop runs again and the waiting records reach the
    // tab.
    QTRY_COMPARE(w->total_frames(), uint64_t(rx.frame_count));
    QTRY_COMPARE(ui_dropped_label->text(), QString::number(dropped));
    // Each scan sent is either shown or counted as dropped; none disappears unnoticed.
    QCOMPARE(w->total_frames() + dropped, uint64_t(1000));
    udp_listen_btn->click();
    start_listening();  // a new start counts afresh
    QCOMPARE(ui_dropped_label->text(), QStringLiteral("0"));
}

// Under a stream, status reports of a batch join the details at their next
// rewrite, like scans; nothing is lost on the way.
void DataStreamTabTest::batched_reports_come_with_the_next_rewrite()
{
    // Long enough for the check right after the second batch to run before the next rewrite, yet
    // well within the time QTRY_COMPARE waits.
    timings().scan_display_refresh_ms = 1000;
    uint32_t counter = 0;
    DecodedDatagram a, b;
    decode_datagram(legacy(2, QByteArray::fromHex("0a"), 1, 2), counter, a);
    decode_datagram(legacy(2, QByteArray::fromHex("0b"), 1, 3), counter, b);
    ScanBatch first, reports;
    first.add(scan(2, 1));
    reports.add(a.status);
    reports.add(b.status);
    w->on_scan_batch_received(first);  // the first scan shows at once
    const QString details = format_scan_details(first.frame(0));
    QCOMPARE(data_display->toPlainText(), details);
    w->on_scan_batch_received(reports);
    // Unchanged for now: the reports have arrived but wait for the refresh to come due.
    QCOMPARE(data_display->toPlainText(), details);
    QTRY_COMPARE(data_display->toPlainText(), details + QLatin1Char('\n') + format_status_update(a.status) +
                                                  QLatin1Char('\n') + format_status_update(b.status));
    // The scan has sequence 1 and the reports 2 and 3. Reports count in the sequence check, so the
    // run is unbroken.
    QCOMPARE(w->frames_lost(), 0u);
}

void DataStreamTabTest::clear_empties_view_only()
{
    feed(w, scan(12));
    const QString details = data_display->toPlainText();
    // Clearing empties only the view and logs it. Counters and details stay, and the next scan
    // fills the view again.
    w->clear_visualizer();
    QVERIFY(lidar_visualizer->points().isEmpty());
    QCOMPARE(log_lines(*session).last(), QStringLiteral("[i] Visualizer cleared"));
    QCOMPARE(data_display->toPlainText(), details);
    QCOMPARE(frame_count_label->text(), QStringLiteral("1"));
    feed(w, scan(4));
    QCOMPARE(lidar_visualizer->points().size(), 4);
}

void DataStreamTabTest::unified_scan_without_points()
{
    feed(w, scan(12));
    uint32_t counter = 0;
    DecodedDatagram d;
    QCOMPARE(decode_datagram(unified(1, unified_data_body(0, 0)), counter, d), DatagramKind::Scan);
    feed(w, d.frame);
    // A scan with no points still replaces the previous one, so the 12 old points must not linger.
    // It counts as a frame and adds nothing to the point total.
    QVERIFY(lidar_visualizer->points().isEmpty());
    QCOMPARE(frame_count_label->text(), QStringLiteral("2"));
    QCOMPARE(point_count_label->text(), QStringLiteral("12"));
    const QString text = data_display->toPlainText();
    // With no points the heading is followed by an empty line and then the closing rule, with no
    // point lines between.
    QVERIFY(text.contains(QStringLiteral("Points (0):\n\n====")));
    QVERIFY(!text.contains(QStringLiteral("] Angle:")));
}

// Under a fast stream counters and details show the newest scan a moment
// later; a status report waits with them and lands below the scan it
// followed.
void DataStreamTabTest::fast_scans_show_the_newest()
{
    timings().scan_display_refresh_ms = 2000;
    feed(w, scan(2, 1));  // the first scan shows at once
    QCOMPARE(frame_count_label->text(), QStringLiteral("1"));
    feed(w, scan(3, 2));
    feed(w, scan(4, 3));
    // The total is exact at once; only the labels and details lag behind until the refresh.
    QCOMPARE(w->total_frames(), 3u);
    QCOMPARE(lidar_visualizer->points().size(), 4);  // the view is never held back
    QCOMPARE(frame_count_label->text(), QStringLiteral("1"));
    QVERIFY(data_display->toPlainText().contains(QStringLiteral("Sequence: 1\n")));

    uint32_t counter = 0;
    DecodedDatagram status;
    decode_datagram(legacy(2, QByteArray::fromHex("aa")), counter, status);
    // Arrives while the scan with sequence 3 is still waiting to be shown. It must neither force
    // an early refresh nor end up below the scan with sequence 1, which is still on display.
    feed(w, status.status);
    QCOMPARE(frame_count_label->text(), QStringLiteral("1"));
    QTRY_COMPARE(frame_count_label->text(), QStringLiteral("3"));
    // 2 + 3 + 4 = 9: the scan that was never shown in the details is counted all the same.
    QCOMPARE(point_count_label->text(), QStringLiteral("9"));
    QCOMPARE(data_display->toPlainText(),
             format_scan_details(scan(4, 3)) + QLatin1Char('\n') + format_status_update(status.status));

    // With a short interval two more scans bring the count to 5, and the status block of the
    // previous scan must be gone from the details.
    timings().scan_display_refresh_ms = 20;
    feed(w, scan(5, 4));
    feed(w, scan(6, 5));
    QTRY_COMPARE(frame_count_label->text(), QStringLiteral("5"));
    QCOMPARE(data_display->toPlainText(), format_scan_details(scan(6, 5)));
}

// The receiver hands over what one wake took as one batch. Walking it must
// leave exactly what the same records leave one by one: counters, progress
// lines, sequence losses, the details with their status blocks, the view.
void DataStreamTabTest::batch_is_handled_like_single_records()
{
    QVector<QByteArray> datagrams;
    uint16_t seq = 100;
    for (int i = 0; i < 23; ++i) {
        // Sequences 100 to 104 go to scans, 105 to the report after i = 4 and 106 to i = 5. The
        // next would be 107; the jump to 110 leaves out 107, 108 and 109, the three frames
        // reported lost.
        if (i == 6)
            seq += 3;  // three frames lost on the way
        if (i % 2)
            datagrams << unified(1, unified_data_body(i, i), 1, seq++);
        else
            datagrams << legacy_scan(uint16_t(i * 100), {}, 0, 1000, seq++);
        if (i == 4 || i == 21)
            datagrams << legacy(2, QByteArray::fromHex("0102"), 77, seq++);
        if (i == 22)
            datagrams << unified(2, unified_status_body(), 1, seq++);
    }
    datagrams << unified(2, unified_status_body(), 1, seq++);
    datagrams << legacy_scan(7, {}, 0, 1000, seq++);

    // A session of its own, so that its log holds only what the batched tab writes and can be
    // compared line by line with the other.
    DeviceSession batch_session;
    capture_log(batch_session);
    batch_session.set_dialogs(std::make_unique<FakeDialogs>());
    DataStreamTab batched(batch_session);
    uint32_t counter = 0;
    DecodedDatagram d;
    QVector<ScanBatch> batches(2);
    for (int i = 0; i < datagrams.size(); ++i) {
        const DatagramKind kind = decode_datagram(datagrams[i], counter, d);
        // Splits the 28 records into 12 and 16. The first batch holds 11 scans, so the tenth and
        // twentieth scan both fall inside a batch and not at its end; their progress lines must
        // still carry the totals of that moment.
        ScanBatch& b = batches[i < 12 ? 0 : 1];
        if (kind == DatagramKind::Scan) {
            feed(w, d.frame);
            b.add(d.frame);
        } else {
            QCOMPARE(kind, DatagramKind::Status);
            feed(w, d.status);
            b.add(d.status);
        }
    }
    for (const ScanBatch& b : batches)
        batched.on_scan_batch_received(b);

    // 23 scans from the loop and one at the end; the four status reports are not frames.
    QCOMPARE(batched.total_frames(), 24u);
    QCOMPARE(batched.total_frames(), w->total_frames());
    QCOMPARE(batched.total_points(), w->total_points());
    QCOMPARE(batched.frames_lost(), 3u);
    QCOMPARE(w->frames_lost(), 3u);
    QCOMPARE(log_lines(batch_session), log_lines(*session));
    QCOMPARE(log_lines(*session).filter(QStringLiteral("UDP: Received")).size(), 2);
    for (const char* name : {"frame_count_label", "point_count_label", "frames_lost_label"})
        QCOMPARE(find_widget<QLabel>(&batched, name)->text(), find_widget<QLabel>(w, name)->text());
    QCOMPARE(frames_lost_label->text(), QStringLiteral("3"));
    const QString details = data_display->toPlainText();
    QCOMPARE(find_widget<QTextEdit>(&batched, "data_display")->toPlainText(), details);
    // Scans are numbered from 0, so the last of 24 is number 23. Had the reports taken numbers
    // too, it would be higher.
    QVERIFY(details.startsWith(QStringLiteral("=== Frame #23 ===")));
    QCOMPARE(find_widget<LidarVisualizer>(&batched, "lidar_visualizer")->points().size(),
             lidar_visualizer->points().size());

    // A status report between scans of one batch lands below the scan it followed.
    const ScanBatch& second = batches[1];
    DataStreamTab alone(batch_session);
    ScanBatch tail;
    // Takes the fourth to second last records of the second batch, leaving out the final scan,
    // which would replace the status blocks in the details.
    for (int i = second.order.size() - 4; i < second.order.size() - 1; ++i) {
        // order keeps the sequence of arrival; index points into frames or statuses depending on
        // kind. Walking the two lists separately would lose which scan a report followed.
        const ScanBatch::Entry& e = second.order[i];
        if (e.kind == ScanBatch::Kind::Scan)
            tail.add(second.frames[e.index]);
        else
            tail.add(second.statuses[e.index]);
    }
    alone.on_scan_batch_received(tail);  // scan, unified status, unified status
    QCOMPARE(find_widget<QTextEdit>(&alone, "data_display")->toPlainText(),
             format_scan_details(tail.frames.last()) + QLatin1Char('\n') + format_status_update(tail.statuses[0]) +
                 QLatin1Char('\n') + format_status_update(tail.statuses[1]));
}

void DataStreamTabTest::failed_start_changes_nothing()
{
    // One scan beforehand makes the counter 1, so a failed start that reset it would be noticed.
    feed(w, scan(3));
    net::Socket blocker = net::Socket::udp();
    // Port 0 lets the system choose. The socket stays open to the end of the test, so the tab's
    // bind to the same port is refused.
    QVERIFY(blocker.bind("", 0));
    udp_port_input_stream->setValue(blocker.local_port());
    udp_listen_btn->click();
    // Gives anything the failed start has queued the chance to run before the state is checked.
    QCoreApplication::processEvents();
    QVERIFY(!w->udp_client().is_running);
    QCOMPARE(udp_listen_btn->text(), QStringLiteral("Start UDP Listening"));
    QCOMPARE(frame_count_label->text(), QStringLiteral("1"));
    QCOMPARE(log_lines(*session).last(), QStringLiteral("[X] UDP: UDP listen failed: Address already in use"));
    QVERIFY(!log_lines(*session).join(QLatin1Char('\n')).contains(QStringLiteral("UDP listening started")));
    QVERIFY(dialogs->calls.isEmpty());  // receiver errors go to the log only
}

// Each button sends its command with an empty payload and logs only when the
// command went out; not connected, only the link's own refusal is logged.
void DataStreamTabTest::stream_commands_over_the_link()
{
    struct Row {
        // A pointer to member, so one loop can press all three commands in turn.
        void (DataStreamTab::*press)();
        int cmd;
        QString line;
    };
    const Row rows[] = {
        {&DataStreamTab::start_data_stream, 0x11, QStringLiteral("[i] Starting TCP data stream...")},
        {&DataStreamTab::stop_data_stream, 0x12, QStringLiteral("[i] Stopping TCP data stream...")},
        {&DataStreamTab::get_data_once, 0x10, QStringLiteral("[i] Requesting data via TCP...")},
    };

    // First round without a connection: each press brings one dialog, three in all, and none of
    // the command's own log lines.
    for (const Row& r : rows)
        (w->*r.press)();
    for (const Row& r : rows)
        QVERIFY(!log_lines(*session).contains(r.line));
    QCOMPARE(dialogs->calls.size(), 3);

    net::Socket server = net::Socket::tcp();
    QVERIFY(server.bind("127.0.0.1", 0));
    QVERIFY(server.listen());
    session->connect_to(QStringLiteral("127.0.0.1"), server.local_port());
    // Accepts before waiting for the session's connected state, which QTRY_VERIFY below follows
    // while running the event loop.
    net::Socket peer = server.accept(2.0);
    QVERIFY(peer.valid());
    QTRY_VERIFY(session->is_connected());
    peer.set_recv_timeout(2.0);
    for (const Row& r : rows) {
        (w->*r.press)();
        QCOMPARE(log_lines(*session).last(), r.line);
        char frame[16];
        size_t got = 0;
        // TCP is a byte stream and may deliver a frame in pieces, so reading goes on until all 16
        // bytes are there. Stopping early would also leave the rest to be taken for the next
        // command's frame.
        while (got < sizeof frame) {
            const net::IoResult io = peer.recv(frame + got, sizeof frame - got);
            QVERIFY(io.ok());
            got += io.bytes;
        }
        // Byte 5 holds the command and bytes 6 and 7 the payload length, low byte first.
        QCOMPARE(int(uint8_t(frame[5])), r.cmd);
        QCOMPARE(le16(frame + 6), uint16_t(0));  // empty payload
    }
    session->disconnect_from_device();
}

void DataStreamTabTest::simulated_device_streams_to_the_window_data()
{
    QTest::addColumn<bool>("unified");
    QTest::newRow("legacy") << false;
    QTest::newRow("unified") << true;
}

void DataStreamTabTest::simulated_device_streams_to_the_window()
{
    QFETCH(bool, unified);
    // The receiver must be listening before the device starts, or the first scans would be lost
    // and the totals below would not match.
    const uint16_t port = start_listening();
    QVERIFY(w->udp_client().is_running);

    sim::SimOptions o = loopback_stream(port, unified ? sim::ScanFormat::Unified : sim::ScanFormat::Legacy, 200);
    o.stream_at_start = true;
    sim::SimDevice device(o);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    // Twenty frames are enough to be sure the progress line for the tenth has been logged.
    QTRY_VERIFY_WITH_TIMEOUT(w->total_frames() >= 20, 5000);
    QTRY_VERIFY(frame_rate_label->text().toInt() > 0);  // the live rate
    device.stop();
    // Compared only after the device has stopped, when its count is final; scans still on the way
    // are given time to arrive.
    QTRY_COMPARE(w->total_frames(), device.scan_frames_sent());
    QCOMPARE(frames_lost_label->text(), QStringLiteral("0"));  // scans and status frames share one numbering
    QCOMPARE(find_widget<QLabel>(w, "datagrams_dropped_label")->text(), QStringLiteral("0"));

    const int per_frame = unified ? 24 : 12;
    // Every scan has the same size, so twenty legacy frames, for example, make 240 points and
    // twenty unified ones 480.
    QCOMPARE(w->total_points(), w->total_frames() * per_frame);
    QCOMPARE(frame_count_label->text(), QString::number(w->total_frames()));
    QCOMPARE(lidar_visualizer->points().size(), per_frame);
    QVERIFY(data_display->toPlainText().contains(QStringLiteral("Points (%1):").arg(per_frame)));
    QVERIFY(log_lines(*session).contains(QStringLiteral("[i] UDP: Received 10 frames, %1 points").arg(10 * per_frame)));
    QVERIFY(!log_lines(*session).join(QLatin1Char('\n')).contains(QStringLiteral("[X]")));
    udp_listen_btn->click();
    QVERIFY(!w->udp_client().is_running);
}

// A configuration read names the device's scan port; the box shows it each
// time, replacing a typed port (a port of 0 shows the box's minimum). A pick
// names only the command link's address and leaves the box alone.
void DataStreamTabTest::scan_port_follows_the_target()
{
    // Works on a copy; the session learns of a change only when the copy is handed back.
    DeviceTarget t = session->target();
    t.scan_port = 7123;
    session->set_target_from_link(t);
    QCOMPARE(udp_port_input_stream->value(), 7123);
    // The spin box clamps to its range, so 0 ends up as its minimum, 1.
    t.scan_port = 0;
    session->set_target_from_link(t);
    QCOMPARE(udp_port_input_stream->value(), 1);
    // The same device read again: a typed port is replaced all the same.
    udp_port_input_stream->setValue(7001);
    session->set_target_from_link(t);
    QCOMPARE(udp_port_input_stream->value(), 1);
    udp_port_input_stream->setValue(7001);
    // A pick of another device through set_target(). The copy still carries scan port 0, so had
    // the box followed it, it would show 1 and not the typed 7001.
    t.host = QStringLiteral("127.0.0.2");
    t.mac = QStringLiteral("00:60:6E:90:51:02");
    session->set_target(t);
    QCOMPARE(udp_port_input_stream->value(), 7001);
}

// Supplies main() with the application object that widgets need. The include after it brings in
// the meta-object code for the class, which is required because Q_OBJECT is used in a source file.
QTEST_MAIN(DataStreamTabTest)
#include "data_stream_tab_test.moc"
