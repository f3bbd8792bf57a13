#pragma once
// Decoded UDP scan and status frames of both formats.

#include <QMetaType>
#include <QString>
#include <QVector>
#include <cstdint>

struct ScanPoint {
    double angle = 0.0;     // degrees, not reduced to 0..360
    uint16_t distance = 0;  // mm
    uint8_t intensity = 0;
    uint8_t quality = 0;  // unified frames only
    bool has_quality = false;
};

struct ScanFrame {
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    uint16_t speed = 0;  // degrees per second
    double start_angle = 0.0;
    double end_angle = 0.0;
    uint32_t frame_timestamp = 0;
    QVector<ScanPoint> points;
    uint16_t checksum = 0;
    uint32_t frame_count = 0;
    uint8_t vendor_id = 0;   // unified only
    QString vendor_name;     // unified only
    QString protocol;        // "unified" or empty
    uint32_t source_ip = 0;  // sender's IPv4 address (host byte order); 0 when unknown
};

struct StatusReport {
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    QString raw_data;           // legacy only
    uint8_t device_status = 0;  // unified only from here on
    uint8_t error_code = 0;
    uint16_t motor_speed = 0;
    double temperature = 0.0;
    uint16_t voltage = 0;
    uint32_t uptime = 0;
    uint32_t total_scans = 0;
    uint32_t total_points = 0;
    QString vendor_name;
    QString protocol;        // "unified" or empty
    uint32_t source_ip = 0;  // sender's IPv4 address (host byte order); 0 when unknown
};

// The `protocol` of a record of the unified format (shared, never reallocated).
inline const QString& unified_protocol()
{
    static const QString name = QStringLiteral("unified");
    return name;
}

// Plain bytes: a zero-filled point is a default one and a copy is a memcpy, so
// vectors of points are filled and copied without a call per point.
Q_DECLARE_TYPEINFO(ScanPoint, Q_PRIMITIVE_TYPE);

Q_DECLARE_METATYPE(ScanPoint)
Q_DECLARE_METATYPE(ScanFrame)
Q_DECLARE_METATYPE(StatusReport)
