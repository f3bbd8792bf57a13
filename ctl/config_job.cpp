/*
 * Reads or changes a board's network configuration by driving a NetworkConfigFlow and turning its
 * end into a JobOutcome. Both jobs connect to the flow in their constructors, and start() only
 * sets it going; the result comes later through on_end, which emits finished. The get job reports
 * the configuration it read, while the set job also reports what changed, or which step failed.
 * The JSON keys made here double as the field names used to look up values for the mismatch
 * message.
 */
#include "ctl/config_job.h"

#include "link/tcp_command.h"

#include <QJsonArray>
#include <memory>

// ConfigSetJob looks values up in this object by the names from differing_network_fields, so a key
// renamed here alone would leave blanks in the mismatch message.
QJsonObject network_config_json(const NetworkConfig& c)
{
    QJsonObject o;
    o.insert(QStringLiteral("ip"), ipv4_text(c.local_ip));
    o.insert(QStringLiteral("mask"), ipv4_text(c.subnet));
    o.insert(QStringLiteral("gateway"), ipv4_text(c.gateway));
    o.insert(QStringLiteral("broadcast"), ipv4_text(c.broadcast));
    o.insert(QStringLiteral("remote_ip"), ipv4_text(c.remote_ip));
    o.insert(QStringLiteral("mac"), mac_text(c.mac));
    o.insert(QStringLiteral("tcp_port"), int(c.tcp_port));
    o.insert(QStringLiteral("udp_port"), int(c.udp_port));
    o.insert(QStringLiteral("remote_port"), int(c.remote_udp_port));
    o.insert(QStringLiteral("discovery_port"), int(c.discovery_port));
    o.insert(QStringLiteral("broadcast_port"), int(c.broadcast_port));
    // Any nonzero source reads "flash"; only 0 reads "default".
    o.insert(QStringLiteral("config_source"),
             c.config_source != 0 ? QStringLiteral("flash") : QStringLiteral("default"));
    o.insert(QStringLiteral("use_flash_config"), c.use_flash_config != 0);
    return o;
}

namespace {
using Failure = NetworkConfigFlow::Failure;
using State = NetworkConfigFlow::State;

// Implausible values count as a usage error, since the request itself was refused, and silence
// counts as Unreachable. Failures not listed, such as BuildFailed and Mismatch, become
// CheckFailed, and so would a value added to the enum later.
ExitCode exit_code(Failure f)
{
    switch (f) {
    case Failure::None: return ExitCode::Passed;
    case Failure::NoReply: return ExitCode::Unreachable;
    case Failure::Implausible: return ExitCode::Usage;
    default: return ExitCode::CheckFailed;
    }
}

// What a failure that came without a reply says of the step it stopped.
QString no_reply_error(State failed_in, const QString& error)
{
    // Reading and ReadingBack share a text; ConfigSetJob puts "read-back: " in front for the
    // second, which tells them apart.
    switch (failed_in) {
    case State::Reading: return QStringLiteral("network configuration: ") + error;
    case State::Writing: return QStringLiteral("write: ") + error;
    case State::Saving: return QStringLiteral("save: ") + error;
    case State::ReadingBack: return QStringLiteral("network configuration: ") + error;
    default: return error;
    }
}

// Runs `done` once the flow's job has ended.
template <typename F>
void on_end(NetworkConfigFlow& flow, QObject* context, F done)
{
    // Only the two final states call done, and the flow's failure and results must be in place
    // when it emits them, because done reads them at once. The connection ends with the context
    // object, so the captured job pointer is not used after the job is gone.
    QObject::connect(&flow, &NetworkConfigFlow::state_changed, context, [done](State s) {
        if (s == State::Succeeded || s == State::Failed)
            done();
    });
}
}  // namespace

// ---- get ----------------------------------------------------------------------

ConfigGetJob::ConfigGetJob(DeviceSession& session, double reply_timeout_s, QObject* parent)
    : BoardJob(parent),
      flow_(session)
{
    flow_.set_reply_timeout(reply_timeout_s);
    connect(&flow_, &NetworkConfigFlow::progress, this, &BoardJob::progress);
    on_end(flow_, this, [this] {
        // This job only reads, so a missing reply can be put down to Reading without tracking the
        // state.
        if (flow_.failure() != Failure::None) {
            const QString e =
                flow_.failure() == Failure::NoReply ? no_reply_error(State::Reading, flow_.error()) : flow_.error();
            emit finished(JobOutcome::failed(exit_code(flow_.failure()), e));
            return;
        }
        // Stored before finished is emitted, so that a slot on that signal already finds the
        // configuration in the job.
        config_ = flow_.before();
        emit finished({ExitCode::Passed, network_config_json(*config_), QString()});
    });
}

void ConfigGetJob::start()
{
    flow_.read();
}

// ---- set ----------------------------------------------------------------------

ConfigSetJob::ConfigSetJob(DeviceSession& session, const NetworkConfigChange& change, double reply_timeout_s,
                           QObject* parent)
    : BoardJob(parent),
      flow_(session),
      change_(change)
{
    flow_.set_reply_timeout(reply_timeout_s);
    connect(&flow_, &NetworkConfigFlow::progress, this, &BoardJob::progress);
    // The state the job was in when it stopped names the failed step.
    auto last = std::make_shared<State>(State::Idle);
    // Final states are skipped, otherwise the failed step would be overwritten by Failed itself.
    // The value is shared because both lambdas outlive the constructor.
    connect(&flow_, &NetworkConfigFlow::state_changed, this, [last](State s) {
        if (s != State::Succeeded && s != State::Failed)
            *last = s;
    });
    on_end(flow_, this, [this, last] {
        const Failure f = flow_.failure();
        QJsonObject data;
        // These two failures stop the job before a read-back, so the configuration read at the
        // start is reported. Other failures without a read-back leave data empty.
        if (f == Failure::BuildFailed || f == Failure::Implausible) {
            data = network_config_json(*flow_.before());
        } else if (flow_.read_back()) {
            data = network_config_json(*flow_.read_back());
            QJsonArray changed;
            // Compares the board before with the board now, not with the request: if only the UDP
            // port went from 7000 to 7001, the list holds that one field, and a write that altered
            // nothing gives an empty list.
            for (const QString& name : differing_network_fields(*flow_.before(), *flow_.read_back()))
                changed.append(name);
            data.insert(QStringLiteral("changed"), changed);
            data.insert(QStringLiteral("saved"), flow_.saved());
            data.insert(QStringLiteral("rebooted"), flow_.rebooted());
        }
        if (f == Failure::None) {
            emit finished({ExitCode::Passed, data, QString()});
            return;
        }
        QString error = flow_.error();
        if (f == Failure::NoReply)
            error = no_reply_error(*last, error);
        // Here the comparison is between written and read back, giving for example "udp_port
        // written 7001, read 7000" for each field that differs. This text replaces the flow's own
        // error.
        if (f == Failure::Mismatch) {
            const QJsonObject wanted = network_config_json(*flow_.written());
            const QJsonObject got = network_config_json(*flow_.read_back());
            QStringList parts;
            for (const QString& name : differing_network_fields(*flow_.written(), *flow_.read_back()))
                parts << QStringLiteral("%1 written %2, read %3")
                             .arg(name, wanted.value(name).toVariant().toString(),
                                  got.value(name).toVariant().toString());
            error = QStringLiteral("the board holds another configuration than written: ") +
                    parts.join(QStringLiteral("; "));
        } else if (*last == State::ReadingBack) {
            // Added after no_reply_error, so silence at this step reads "read-back: network
            // configuration: ..." and differs from a failed first read.
            error = QStringLiteral("read-back: ") + error;
        }
        // The data goes along with the error, so after a mismatch the caller still sees what the
        // board holds.
        emit finished(JobOutcome::failed(exit_code(f), error, data));
    });
}

void ConfigSetJob::start()
{
    flow_.change(change_);
}
