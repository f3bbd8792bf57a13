#include "ctl/discover.h"

#include "discovery/device_discovery.h"

#include <QPointer>
#include <memory>

void discover_boards(const DiscoverySettings& settings, QObject* context,
                     std::function<void(const QVector<DeviceInfo>&, const QString&)> done)
{
    // The scanner lives on the caller's thread; its signals come queued from
    // the scan's thread, in the order emitted.
    auto* scanner = new DeviceDiscovery();
    if (!settings.target_address.isEmpty())
        scanner->target_address = settings.target_address.toStdString();
    if (settings.target_port > 0)
        scanner->target_port = settings.target_port;
    scanner->bind_address = settings.bind_address.toStdString();
    if (settings.local_port >= 0)
        scanner->discovery_port = settings.local_port;
    scanner->timeout = settings.timeout_s;
    scanner->trace_sink = settings.trace;  // runs on the scan's thread

    auto boards = std::make_shared<QVector<DeviceInfo>>();
    auto error = std::make_shared<QString>();
    QPointer<QObject> guard(context);
    auto answered = std::make_shared<bool>(false);
    const int count = settings.count;
    QObject::connect(scanner, &DeviceDiscovery::device_found, scanner,
                     [boards, answered, count, guard, done](const DeviceInfo& d) {
                         boards->append(d);
                         // Enough boards: the caller goes on; the scan ends on its own.
                         if (count > 0 && boards->size() == count && !*answered && guard) {
                             *answered = true;
                             done(*boards, QString());
                         }
                     });
    QObject::connect(scanner, &DeviceDiscovery::error_occurred, scanner,
                     [error](const QString& message) { *error = message; });
    QObject::connect(scanner, &DeviceDiscovery::scan_complete, scanner,
                     [scanner, boards, error, guard, done, answered](int count) {
                         scanner->deleteLater();  // its destructor waits for the (ended) thread
                         if (!guard || *answered)
                             return;
                         if (count < 0)
                             done({}, error->isEmpty() ? QStringLiteral("Scan error") : *error);
                         else
                             done(*boards, QString());
                     });
    // A caller that goes away mid-scan takes the scanner with it.
    if (context)
        QObject::connect(context, &QObject::destroyed, scanner, [scanner, answered] {
            // A scan answered early is left to end with the process rather
            // than waited for.
            if (!*answered)
                delete scanner;
        });
    scanner->start();
}

QJsonObject discovered_board_json(const DeviceInfo& d)
{
    QJsonObject o;
    o.insert(QStringLiteral("ip"), d.ip);
    o.insert(QStringLiteral("mac"), d.mac);
    o.insert(QStringLiteral("model"), d.product_model);
    o.insert(QStringLiteral("product_name"), d.product_name);
    o.insert(QStringLiteral("serial"), d.serial_number);
    o.insert(QStringLiteral("part_number"), d.part_number);
    // The version as info and the station write it.
    o.insert(QStringLiteral("firmware"), d.firmware.isEmpty() || d.firmware.startsWith(QLatin1Char('v'))
                                             ? d.firmware
                                             : QStringLiteral("v") + d.firmware);
    o.insert(QStringLiteral("status"), d.status);
    o.insert(QStringLiteral("tcp_port"), int(d.tcp_port));
    o.insert(QStringLiteral("udp_port"), int(d.udp_port));
    o.insert(QStringLiteral("source_ip"), d.source_ip);
    return o;
}
