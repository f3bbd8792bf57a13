/*
 * Tallies CRC failures and skipped bytes from each frame the session reports, and turns the totals
 * into a text or a station step. The counters are not reset, so a verdict covers everything since
 * construction.
 */
#include "ctl/link_integrity.h"

#include "session/device_session.h"

#include <QStringList>

LinkIntegrity::LinkIntegrity(DeviceSession& session, QObject* parent) : QObject(parent)
{
    connect(&session, &DeviceSession::frame_received, this, [this](const QByteArray&, const PacketInfo& info) {
        if (!info.crc_ok)
            ++crc_mismatches_;
        // One frame can count both as a CRC failure and as a resync. Two frames preceded by 12 and
        // 29 skipped bytes give 2 resyncs and 41 bytes.
        if (info.skipped_bytes > 0) {
            ++resyncs_;
            skipped_bytes_ += info.skipped_bytes;
        }
    });
}

QString LinkIntegrity::text() const
{
    QStringList parts;
    if (crc_mismatches_ > 0)
        parts << (crc_mismatches_ == 1 ? QStringLiteral("1 frame failed its CRC-16")
                                       : QStringLiteral("%1 frames failed their CRC-16").arg(crc_mismatches_));
    if (resyncs_ > 0)
        parts << QStringLiteral("%1 resync%2 (%3 bytes skipped)")
                     .arg(resyncs_)
                     .arg(resyncs_ == 1 ? QString() : QStringLiteral("s"))
                     .arg(skipped_bytes_);
    return parts.isEmpty() ? QStringLiteral("every frame whole") : parts.join(QStringLiteral(", "));
}

StepResult LinkIntegrity::step(int max_crc_mismatches, int max_resyncs) const
{
    StepResult s;
    s.name = QStringLiteral("link");
    // The allowances are inclusive: with a maximum of 2, two resyncs pass and a third fails.
    // Skipped bytes are reported but not judged.
    s.verdict = crc_mismatches_ > max_crc_mismatches || resyncs_ > max_resyncs ? Verdict::Fail : Verdict::Pass;
    s.message = text();
    s.figures.insert(QStringLiteral("crc_mismatches"), crc_mismatches_);
    s.figures.insert(QStringLiteral("resyncs"), resyncs_);
    s.figures.insert(QStringLiteral("skipped_bytes"), double(skipped_bytes_));
    return s;
}
