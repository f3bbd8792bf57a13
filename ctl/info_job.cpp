/*
 * Reads a board's versions and then its product data, one query at a time, and gathers the answers
 * into one JSON object. start sends the version query, whose reply goes to on_versions; that sends
 * the product query only when the version records are complete, and on_product ends the job. Each
 * path that gives up emits finished and returns before the next query is sent. data_ and reply_ms_
 * grow from step to step, so a check that fails late still reports what was read before it.
 */
#include "ctl/info_job.h"

#include "device/version_codec.h"
#include "link/tcp_command.h"
#include "session/exchange.h"

#include <exception>

InfoJob::InfoJob(DeviceSession& session, double reply_timeout_s, QObject* parent)
    : BoardJob(parent),
      session_(session),
      timeout_s_(reply_timeout_s)
{
}

// A reply that did not come: the board stopped answering.
static JobOutcome no_reply(const QString& what, const QString& error)
{
    // Both markers are filled in one arg call, so a percent sign inside the first text is not
    // taken for a marker. Example: "versions: no reply within 2.0 s".
    return JobOutcome::failed(ExitCode::Unreachable, QStringLiteral("%1: %2").arg(what, error));
}

void InfoJob::start()
{
    emit progress(QStringLiteral("reading versions…"));
    exchange(session_, TcpCommand::VERSION_GET_ALL, QByteArray(), timeout_s_, this,
             [this](const std::optional<Reply>& reply, const QString& error) {
                 if (!reply)
                     emit finished(no_reply(QStringLiteral("versions"), error));
                 else
                     on_versions(*reply);
             });
}

void InfoJob::on_versions(const Reply& reply)
{
    reply_ms_.append(reply.ms);
    if (reply.refused()) {
        emit finished(JobOutcome::failed(ExitCode::CheckFailed, QStringLiteral("the board refused the version query")));
        return;
    }
    const AllVersions versions = parse_all_versions(reply.payload);
    // Stops before any record is stored, so this outcome carries no data. A zero-length reply is
    // reported as empty instead of quoting a result number.
    if (versions.too_short() || versions.failed()) {
        emit finished(JobOutcome::failed(
            ExitCode::CheckFailed, versions.length == 0
                                       ? QStringLiteral("empty version reply")
                                       : QStringLiteral("version query failed (result %1)").arg(versions.result)));
        return;
    }
    // The array is inserted by value: times appended later do not show up here, which is why
    // on_product inserts it again under the same key.
    data_.insert(QStringLiteral("reply_ms"), reply_ms_);
    // Records and names are paired by position, so the order of ALL_VERSION_NAMES must follow the
    // order of the records. This runs before the completeness check so that a partial reply still
    // reports the versions it did hold.
    for (int i = 0; i < versions.records.size(); ++i)
        data_.insert(QString::fromLatin1(ALL_VERSION_NAMES[i]).toLower(), version_number(versions.records[i]));
    if (!versions.complete()) {
        emit finished(JobOutcome::failed(ExitCode::CheckFailed,
                                         QStringLiteral("version data incomplete: got %1 bytes, expected %2")
                                             .arg(versions.length)
                                             .arg(VERSION_ALL_EXPECTED_SIZE),
                                         data_));
        return;
    }
    emit progress(QStringLiteral("reading product data…"));
    exchange(session_, TcpCommand::PRODUCT_INFO_GET, QByteArray(), timeout_s_, this,
             [this](const std::optional<Reply>& r, const QString& error) {
                 if (!r)
                     emit finished(no_reply(QStringLiteral("product data"), error));
                 else
                     on_product(*r);
             });
}

void InfoJob::on_product(const Reply& reply)
{
    reply_ms_.append(reply.ms);
    data_.insert(QStringLiteral("reply_ms"), reply_ms_);
    // A refused reply is not parsed but becomes an empty optional, so the one test below covers a
    // refusal, an unreadable payload and a non-zero result.
    const std::optional<ProductInfo> p = reply.refused() ? std::nullopt : parse_product_info_payload(reply.payload);
    if (!p || p->result != 0) {
        emit finished(JobOutcome::failed(ExitCode::CheckFailed,
                                         reply.refused() ? QStringLiteral("the board refused the product data query")
                                                         : QStringLiteral("product data unreadable"),
                                         data_));
        return;
    }
    data_.insert(QStringLiteral("product_name"), p->product_name);
    data_.insert(QStringLiteral("model"), p->product_model);
    data_.insert(QStringLiteral("serial"), p->serial_number);
    data_.insert(QStringLiteral("part_number"), p->part_number);
    data_.insert(QStringLiteral("hardware_rev"), int(p->hardware_rev));
    emit finished({ExitCode::Passed, data_, QString()});
}
