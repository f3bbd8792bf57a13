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
    QObject::connect(scanner, &DeviceDiscovery::device_found, scanner,
                     [boards](const DeviceInfo& d) { boards->append(d); });
    QObject::connect(scanner, &DeviceDiscovery::error_occurred, scanner,
                     [error](const QString& message) { *error = message; });
    QObject::connect(scanner, &DeviceDiscovery::scan_complete, scanner,
                     [scanner, boards, error, guard, done](int count) {
                         scanner->deleteLater();  // its destructor waits for the (ended) thread
                         if (!guard)
                             return;
                         if (count < 0)
                             done({}, error->isEmpty() ? QStringLiteral("Scan error") : *error);
                         else
                             done(*boards, QString());
                     });
    // A caller that goes away mid-scan takes the scanner with it.
    if (context)
        QObject::connect(context, &QObject::destroyed, scanner, [scanner] { delete scanner; });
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
    o.insert(QStringLiteral("firmware"), d.firmware);
    o.insert(QStringLiteral("status"), d.status);
    o.insert(QStringLiteral("tcp_port"), int(d.tcp_port));
    o.insert(QStringLiteral("udp_port"), int(d.udp_port));
    o.insert(QStringLiteral("source_ip"), d.source_ip);
    return o;
}
