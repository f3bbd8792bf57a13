#include "ctl/config_job.h"

#include "device/device_reset.h"
#include "session/exchange.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "session/dispatch_codec.h"

#include <QJsonArray>
#include <functional>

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
    o.insert(QStringLiteral("config_source"), c.config_source != 0 ? QStringLiteral("flash") : QStringLiteral("default"));
    o.insert(QStringLiteral("use_flash_config"), c.use_flash_config != 0);
    return o;
}

// The fields a write sets and a read gives back, compared as the board holds
// them: a non-zero flag is "on" whatever its value.
static QStringList differing_fields(const NetworkConfig& a, const NetworkConfig& b)
{
    QStringList d;
    if (a.local_ip != b.local_ip)
        d << QStringLiteral("ip");
    if (a.subnet != b.subnet)
        d << QStringLiteral("mask");
    if (a.gateway != b.gateway)
        d << QStringLiteral("gateway");
    if (a.broadcast != b.broadcast)
        d << QStringLiteral("broadcast");
    if (a.remote_ip != b.remote_ip)
        d << QStringLiteral("remote_ip");
    if (a.mac != b.mac)
        d << QStringLiteral("mac");
    if (a.tcp_port != b.tcp_port)
        d << QStringLiteral("tcp_port");
    if (a.udp_port != b.udp_port)
        d << QStringLiteral("udp_port");
    if (a.remote_udp_port != b.remote_udp_port)
        d << QStringLiteral("remote_port");
    if ((a.use_flash_config != 0) != (b.use_flash_config != 0))
        d << QStringLiteral("use_flash_config");
    return d;
}

// The last error line of a decoder, without its marker, as the reason of a failure.
static QString last_error(const QVector<LogLine>& log, const QString& fallback)
{
    for (int i = log.size() - 1; i >= 0; --i) {
        if (log[i].level == Level::Error) {
            QString t = log[i].text;
            if (t.startsWith(QLatin1String("[X] ")))
                t = t.mid(4);
            return t;
        }
    }
    return fallback;
}

static JobOutcome refused(int cmd, const Reply& reply)
{
    return JobOutcome::failed(ExitCode::CheckFailed, QStringLiteral("the board refused %1: %2")
                                                         .arg(TcpCommand::get_name(cmd), nack_line(reply.payload)));
}

// One NET_CONFIG_GET exchange through the tab's decoder; `done` gets the block
// or the outcome of the failure.
static void read_config(DeviceSession& session, double timeout_s, QObject* context,
                        std::function<void(const std::optional<NetworkConfig>&, const JobOutcome&)> done)
{
    session.log_info(QStringLiteral("Requesting network configuration..."));
    exchange(session, TcpCommand::NET_CONFIG_GET, QByteArray(), timeout_s, context,
             [&session, done](const std::optional<Reply>& reply, const QString& error) {
                 if (!reply) {
                     done(std::nullopt, JobOutcome::failed(ExitCode::Unreachable,
                                                           QStringLiteral("network configuration: ") + error));
                     return;
                 }
                 if (reply->refused()) {
                     done(std::nullopt, refused(TcpCommand::NET_CONFIG_GET, *reply));
                     return;
                 }
                 const NetworkConfigRead r = network_config_read(reply->payload);
                 session.log().append(r.log);
                 if (!r.config) {
                     const QString why = !r.decode_error.empty()
                                             ? QStringLiteral("Failed to parse response: ") +
                                                   QString::fromStdString(r.decode_error)
                                             : last_error(r.log, QStringLiteral("network configuration unreadable"));
                     if (!r.decode_error.empty())
                         session.log_error(why);
                     done(std::nullopt, JobOutcome::failed(ExitCode::CheckFailed, why));
                     return;
                 }
                 done(r.config, JobOutcome());
             });
}

// ---- get ----------------------------------------------------------------------

ConfigGetJob::ConfigGetJob(DeviceSession& session, double reply_timeout_s, QObject* parent)
    : BoardJob(parent), session_(session), timeout_s_(reply_timeout_s)
{
}

void ConfigGetJob::start()
{
    emit progress(QStringLiteral("reading the network configuration…"));
    read_config(session_, timeout_s_, this, [this](const std::optional<NetworkConfig>& c, const JobOutcome& failure) {
        if (!c) {
            emit finished(failure);
            return;
        }
        config_ = c;
        emit finished({ExitCode::Passed, network_config_json(*c), QString()});
    });
}

// ---- set ----------------------------------------------------------------------

bool NetworkConfigChange::changes_fields() const
{
    return !ip.isEmpty() || !mask.isEmpty() || !gateway.isEmpty() || !remote_ip.isEmpty() || !mac.isEmpty() ||
           tcp_port || udp_port || remote_port || use_flash;
}

NetworkConfigForm network_config_form(const NetworkConfig& base, const NetworkConfigChange& change)
{
    NetworkConfigForm f;
    f.local_ip = change.ip.isEmpty() ? ipv4_text(base.local_ip) : change.ip;
    f.subnet = change.mask.isEmpty() ? ipv4_text(base.subnet) : change.mask;
    f.gateway = change.gateway.isEmpty() ? ipv4_text(base.gateway) : change.gateway;
    f.remote_ip = change.remote_ip.isEmpty() ? ipv4_text(base.remote_ip) : change.remote_ip;
    f.mac = change.mac.isEmpty() ? mac_text(base.mac) : change.mac;
    f.tcp_port = change.tcp_port.value_or(base.tcp_port);
    f.udp_port = change.udp_port.value_or(base.udp_port);
    f.remote_udp_port = change.remote_port.value_or(base.remote_udp_port);
    f.use_flash = change.use_flash.value_or(base.use_flash_config != 0);
    // Storing in flash is its own step (NET_CONFIG_SAVE_FLASH), taken only
    // once the board holds what was written.
    f.save_to_flash = false;
    return f;
}

ConfigSetJob::ConfigSetJob(DeviceSession& session, const NetworkConfigChange& change, double reply_timeout_s,
                           QObject* parent)
    : BoardJob(parent), session_(session), change_(change), timeout_s_(reply_timeout_s)
{
}

void ConfigSetJob::start()
{
    emit progress(QStringLiteral("reading the network configuration…"));
    read_config(session_, timeout_s_, this, [this](const std::optional<NetworkConfig>& c, const JobOutcome& failure) {
        if (!c) {
            emit finished(failure);
            return;
        }
        before_ = *c;
        write(before_);
    });
}

static uint32_t ipv4_value(const Ipv4& a)
{
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
}

QString implausible_network_change(const NetworkConfig& before, const NetworkConfig& after)
{
    const uint32_t ip = ipv4_value(after.local_ip);
    const uint32_t mask = ipv4_value(after.subnet);
    const uint32_t gateway = ipv4_value(after.gateway);
    const uint32_t remote = ipv4_value(after.remote_ip);
    const uint32_t network = ip & mask;
    const uint32_t broadcast = network | ~mask;
    const bool subnet_changed = after.local_ip != before.local_ip || after.subnet != before.subnet;
    if (after.subnet != before.subnet && (~mask & (~mask + 1)) != 0)
        return QStringLiteral("mask %1 is not contiguous (its one bits must come first)").arg(ipv4_text(after.subnet));
    if (subnet_changed && mask != 0xFFFFFFFFu && ip == network)
        return QStringLiteral("ip %1 is the network address of its subnet (mask %2)")
            .arg(ipv4_text(after.local_ip), ipv4_text(after.subnet));
    if (subnet_changed && mask != 0xFFFFFFFFu && ip == broadcast)
        return QStringLiteral("ip %1 is the broadcast address of its subnet (mask %2)")
            .arg(ipv4_text(after.local_ip), ipv4_text(after.subnet));
    // 0.0.0.0 is "no gateway".
    if ((subnet_changed || after.gateway != before.gateway) && gateway != 0 && (gateway & mask) != network)
        return QStringLiteral("gateway %1 is outside the subnet %2/%3")
            .arg(ipv4_text(after.gateway), ipv4_text(after.local_ip), ipv4_text(after.subnet));
    if ((subnet_changed || after.remote_ip != before.remote_ip) &&
        (remote == 0 || remote == 0xFFFFFFFFu || (remote == broadcast && mask != 0xFFFFFFFFu)))
        return QStringLiteral("remote_ip %1 is %2: the scan stream would go nowhere or everywhere")
            .arg(ipv4_text(after.remote_ip), remote == 0 ? QStringLiteral("no address") : QStringLiteral("a broadcast address"));
    const std::pair<const char*, uint16_t> ports[] = {
        {"tcp_port", after.tcp_port}, {"udp_port", after.udp_port}, {"remote_port", after.remote_udp_port}};
    const uint16_t before_ports[] = {before.tcp_port, before.udp_port, before.remote_udp_port};
    for (int i = 0; i < 3; ++i)
        if (ports[i].second == 0 && before_ports[i] != 0)
            return QStringLiteral("%1 0 is no port").arg(QString::fromLatin1(ports[i].first));
    return QString();
}

void ConfigSetJob::write(const NetworkConfig& before)
{
    const NetworkConfigWrite w = plan_network_config_write(network_config_form(before, change_));
    for (const QString& line : w.log_lines)
        session_.log_info(line);
    if (!w.ok()) {
        session_.log_error(QStringLiteral("[X] Failed to build config: ") + w.error);
        emit finished(JobOutcome::failed(ExitCode::CheckFailed, QStringLiteral("Failed to build config: ") + w.error,
                                         network_config_json(before)));
        return;
    }
    written_ = decode_network_config_block(w.block, 0);
    if (!change_.force) {
        const QString why = implausible_network_change(before, written_);
        if (!why.isEmpty()) {
            emit finished(JobOutcome::failed(ExitCode::Usage, why + QStringLiteral(" (nothing written; --force writes it)"),
                                             network_config_json(before)));
            return;
        }
    }
    emit progress(QStringLiteral("writing the network configuration…"));
    exchange(session_, TcpCommand::NET_CONFIG_SET, w.block, timeout_s_, this,
             [this](const std::optional<Reply>& reply, const QString& error) {
                 if (!reply) {
                     emit finished(JobOutcome::failed(ExitCode::Unreachable, QStringLiteral("write: ") + error));
                     return;
                 }
                 if (reply->refused()) {
                     emit finished(refused(TcpCommand::NET_CONFIG_SET, *reply));
                     return;
                 }
                 const NetworkConfigStatus s = network_config_set_status(reply->payload);
                 session_.log().append(s.log);
                 if (!s.read_again) {
                     emit finished(JobOutcome::failed(
                         ExitCode::CheckFailed, last_error(s.log, QStringLiteral("the write failed"))));
                     return;
                 }
                 read_back();
             });
}

void ConfigSetJob::read_back()
{
    emit progress(QStringLiteral("reading the configuration back…"));
    read_config(session_, timeout_s_, this, [this](const std::optional<NetworkConfig>& c, const JobOutcome& failure) {
        if (!c) {
            JobOutcome f = failure;
            f.error = QStringLiteral("read-back: ") + f.error;
            emit finished(f);
            return;
        }
        data_ = network_config_json(*c);
        QJsonArray changed;
        for (const QString& f : differing_fields(before_, *c))
            changed.append(f);
        data_.insert(QStringLiteral("changed"), changed);
        data_.insert(QStringLiteral("saved"), false);
        data_.insert(QStringLiteral("rebooted"), false);
        const QStringList mismatch = differing_fields(written_, *c);
        if (!mismatch.isEmpty()) {
            const QJsonObject wanted = network_config_json(written_);
            QStringList parts;
            for (const QString& f : mismatch)
                parts << QStringLiteral("%1 written %2, read %3")
                             .arg(f, wanted.value(f).toVariant().toString(), data_.value(f).toVariant().toString());
            emit finished(JobOutcome::failed(
                ExitCode::CheckFailed, QStringLiteral("the board holds another configuration than written: ") +
                                           parts.join(QStringLiteral("; ")),
                data_));
            return;
        }
        if (change_.save)
            save();
        else if (change_.reboot)
            reboot();
        else
            pass();
    });
}

void ConfigSetJob::save()
{
    emit progress(QStringLiteral("saving to flash…"));
    session_.log_info(QStringLiteral("Saving configuration to Flash..."));
    exchange(session_, TcpCommand::NET_CONFIG_SAVE_FLASH, QByteArray(), timeout_s_,
             this, [this](const std::optional<Reply>& reply, const QString& error) {
                 if (!reply) {
                     emit finished(JobOutcome::failed(ExitCode::Unreachable, QStringLiteral("save: ") + error, data_));
                     return;
                 }
                 if (reply->refused()) {
                     JobOutcome f = refused(TcpCommand::NET_CONFIG_SAVE_FLASH, *reply);
                     f.data = data_;
                     emit finished(f);
                     return;
                 }
                 const NetworkConfigStatus s =
                     network_config_flash_status(TcpCommand::NET_CONFIG_SAVE_FLASH, reply->payload);
                 session_.log().append(s.log);
                 if (!s.read_again) {
                     emit finished(JobOutcome::failed(
                         ExitCode::CheckFailed, last_error(s.log, QStringLiteral("Save to Flash failed")), data_));
                     return;
                 }
                 data_.insert(QStringLiteral("saved"), true);
                 if (change_.reboot)
                     reboot();
                 else
                     pass();
             });
}

void ConfigSetJob::reboot()
{
    // The flag on the command line is the answer the tab asks the user for.
    if (!reset_device(session_, true)) {
        emit finished(
            JobOutcome::failed(ExitCode::Unreachable, QStringLiteral("the reboot command could not be sent"), data_));
        return;
    }
    data_.insert(QStringLiteral("rebooted"), true);
    pass();
}

void ConfigSetJob::pass()
{
    emit finished({ExitCode::Passed, data_, QString()});
}
