// What a screen reader does to the window's UI thread, from a process of its
// own on the desktop's accessibility (AT-SPI) bus:
//
//  - it registers for the events a screen reader follows (text, state, name,
//    value, children, caret, selection, focus, window), so the window's
//    accessibility bridge sends them, and it takes every one it is sent;
//  - it finds the window's application by process id and, in its tree, the
//    push button with the given name;
//  - then, every --interval-ms, it asks for that button's state: one round
//    trip served by the window's UI thread, timed on the monotonic clock.
//
// Writes "ready" on stdout once the button is found, then one line per round
// trip to --out: "<start ns, CLOCK_MONOTONIC> <round trip ns> <events taken>".
// Once a second it rewrites <out>.events: the events taken so far by kind.
// Runs until it is terminated.
//
//   bench_a11y_client --pid PID --button NAME --out FILE [--interval-ms 100]

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <unistd.h>

namespace {

const char* const REGISTRY = "org.a11y.atspi.Registry";
const char* const ACCESSIBLE = "org.a11y.atspi.Accessible";
const char* const ROOT_PATH = "/org/a11y/atspi/accessible/root";

// An object on the bus: (bus name, object path), AT-SPI's "(so)".
struct Ref {
    QString bus;
    QDBusObjectPath path;
};
QDBusArgument& operator<<(QDBusArgument& a, const Ref& r)
{
    a.beginStructure();
    a << r.bus << r.path;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Ref& r)
{
    a.beginStructure();
    a >> r.bus >> r.path;
    a.endStructure();
    return a;
}

}  // namespace

Q_DECLARE_METATYPE(Ref)
Q_DECLARE_METATYPE(QList<Ref>)

namespace {

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The events a screen reader registers for.
const char* const EVENTS[] = {
    "object:children-changed",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:property-change:accessible-value",
    "object:state-changed",
    "object:text-changed",
    "object:text-caret-moved",
    "object:text-selection-changed",
    "object:text-attributes-changed",
    "object:value-changed",
    "object:selection-changed",
    "object:active-descendant-changed",
    "object:visible-data-changed",
    "window:activate",
    "window:deactivate",
    "window:create",
    "window:destroy",
    "focus:",
    "document:load-complete",
};

// The D-Bus members those events arrive as, by interface.
const struct {
    const char* interface;
    const char* members[12];
} SIGNALS[] = {
    {"org.a11y.atspi.Event.Object",
     {"ChildrenChanged", "PropertyChange", "StateChanged", "TextChanged", "TextCaretMoved", "TextSelectionChanged",
      "TextAttributesChanged", "ValueChanged", "SelectionChanged", "ActiveDescendantChanged", "VisibleDataChanged",
      nullptr}},
    {"org.a11y.atspi.Event.Window", {"Activate", "Deactivate", "Create", "Destroy", nullptr}},
    {"org.a11y.atspi.Event.Focus", {"Focus", nullptr}},
    {"org.a11y.atspi.Event.Document", {"LoadComplete", nullptr}},
};

class Client : public QObject {
    Q_OBJECT
public:
    Client(QDBusConnection bus, qint64 pid, QString button, int interval_ms, QFile* out)
        : bus_(bus),
          pid_(pid),
          button_(std::move(button)),
          interval_ms_(interval_ms),
          out_(out)
    {
    }

    bool subscribe()
    {
        for (const auto& s : SIGNALS)
            for (const char* const* m = s.members; *m; ++m)
                bus_.connect(QString(), QString(), QString::fromLatin1(s.interface), QString::fromLatin1(*m), this,
                             SLOT(on_event(QDBusMessage)));
        for (const char* e : EVENTS) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QString::fromLatin1(REGISTRY), QStringLiteral("/org/a11y/atspi/registry"),
                QString::fromLatin1(REGISTRY), QStringLiteral("RegisterEvent"));
            call << QString::fromLatin1(e) << QStringList() << QString();
            const QDBusMessage reply = bus_.call(call);
            if (reply.type() == QDBusMessage::ErrorMessage) {
                std::fprintf(stderr, "a11y client: RegisterEvent %s: %s\n", e, qPrintable(reply.errorMessage()));
                return false;
            }
        }
        return true;
    }

    // The window's application on the bus, by its process id.
    bool find_application()
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000) {
            for (const Ref& app : children(Ref{QString::fromLatin1(REGISTRY), QDBusObjectPath(ROOT_PATH)})) {
                const QDBusReply<uint> pid =
                    bus_.interface()->call(QStringLiteral("GetConnectionUnixProcessID"), app.bus);
                if (pid.isValid() && qint64(pid.value()) == pid_) {
                    app_ = app;
                    return true;
                }
            }
            usleep(100000);
        }
        return false;
    }

    // The named push button, breadth first through the application's tree.
    bool find_button()
    {
        std::deque<Ref> todo{app_};
        for (int visited = 0; !todo.empty() && visited < 20000; ++visited) {
            const Ref node = todo.front();
            todo.pop_front();
            if (name(node) == button_ && role_name(node) == QLatin1String("push button")) {
                button_ref_ = node;
                return true;
            }
            for (const Ref& c : children(node))
                todo.push_back(c);
        }
        return false;
    }

    void run()
    {
        std::printf("ready\n");
        std::fflush(stdout);
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, &Client::round_trip);
        connect(&kinds_timer_, &QTimer::timeout, this, &Client::write_kinds);
        kinds_timer_.start(1000);
        next_ns_ = monotonic_ns();
        timer_.start(0);
    }

private slots:
    void on_event(const QDBusMessage& m)
    {
        ++events_;
        ++by_kind_[m.member() + QLatin1Char(':') + (m.arguments().isEmpty() ? QString() : m.arguments()[0].toString())];
    }
    void write_kinds()
    {
        QFile f(out_->fileName() + QStringLiteral(".events"));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        for (auto it = by_kind_.cbegin(); it != by_kind_.cend(); ++it)
            f.write(QByteArray::number(it.value()) + ' ' + it.key().toUtf8() + '\n');
    }

private:
    // One round trip: the button's state, which the window works out on its
    // UI thread. The next one starts an interval after this one started, or
    // at once when this one took longer.
    void round_trip()
    {
        const int64_t start = monotonic_ns();
        QDBusMessage call = QDBusMessage::createMethodCall(button_ref_.bus, button_ref_.path.path(),
                                                           QString::fromLatin1(ACCESSIBLE), QStringLiteral("GetState"));
        const QDBusMessage reply = bus_.call(call, QDBus::Block, 120000);
        const int64_t took = monotonic_ns() - start;
        if (reply.type() == QDBusMessage::ErrorMessage)
            std::fprintf(stderr, "a11y client: GetState: %s\n", qPrintable(reply.errorMessage()));
        out_->write(QByteArray::number(qlonglong(start)) + ' ' + QByteArray::number(qlonglong(took)) + ' ' +
                    QByteArray::number(qulonglong(events_)) + '\n');
        out_->flush();
        next_ns_ = std::max(next_ns_ + int64_t(interval_ms_) * 1000000, monotonic_ns());
        timer_.start(int(std::max<int64_t>(0, (next_ns_ - monotonic_ns()) / 1000000)));
    }

    QList<Ref> children(const Ref& node)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(node.bus, node.path.path(), QString::fromLatin1(ACCESSIBLE),
                                                           QStringLiteral("GetChildren"));
        const QDBusReply<QList<Ref>> reply = bus_.call(call);
        return reply.isValid() ? reply.value() : QList<Ref>();
    }
    QString name(const Ref& node)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            node.bus, node.path.path(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        call << QString::fromLatin1(ACCESSIBLE) << QStringLiteral("Name");
        const QDBusReply<QDBusVariant> reply = bus_.call(call);
        return reply.isValid() ? reply.value().variant().toString() : QString();
    }
    QString role_name(const Ref& node)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(node.bus, node.path.path(), QString::fromLatin1(ACCESSIBLE),
                                                           QStringLiteral("GetRoleName"));
        const QDBusReply<QString> reply = bus_.call(call);
        return reply.isValid() ? reply.value() : QString();
    }

    QDBusConnection bus_;
    qint64 pid_;
    QString button_;
    int interval_ms_;
    QFile* out_;
    Ref app_, button_ref_;
    quint64 events_ = 0;
    int64_t next_ns_ = 0;
    QTimer timer_, kinds_timer_;
    QMap<QString, quint64> by_kind_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { _exit(0); });  // every line is flushed as written
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption pid_opt(QStringLiteral("pid"), QStringLiteral("The window's process."),
                                     QStringLiteral("pid"));
    const QCommandLineOption button_opt(QStringLiteral("button"), QStringLiteral("Accessible name of a push button."),
                                        QStringLiteral("name"));
    const QCommandLineOption out_opt(QStringLiteral("out"), QStringLiteral("Where the round trips go."),
                                     QStringLiteral("file"));
    const QCommandLineOption interval_opt(QStringLiteral("interval-ms"), QStringLiteral("Between round trips."),
                                          QStringLiteral("ms"), QStringLiteral("100"));
    parser.addOptions({pid_opt, button_opt, out_opt, interval_opt});
    parser.process(app);
    if (!parser.isSet(pid_opt) || !parser.isSet(button_opt) || !parser.isSet(out_opt)) {
        std::fprintf(stderr, "a11y client: --pid, --button and --out are needed\n");
        return 2;
    }
    qDBusRegisterMetaType<Ref>();
    qDBusRegisterMetaType<QList<Ref>>();

    const QDBusReply<QString> address = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
    if (!address.isValid()) {
        std::fprintf(stderr, "a11y client: no accessibility bus (%s)\n", qPrintable(address.error().message()));
        return 1;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(address.value(), QStringLiteral("a11y"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "a11y client: cannot connect to %s\n", qPrintable(address.value()));
        return 1;
    }
    QFile out(parser.value(out_opt));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "a11y client: cannot write %s\n", qPrintable(out.fileName()));
        return 1;
    }
    Client client(bus, parser.value(pid_opt).toLongLong(), parser.value(button_opt),
                  std::max(1, parser.value(interval_opt).toInt()), &out);
    if (!client.subscribe())
        return 1;
    if (!client.find_application()) {
        std::fprintf(stderr, "a11y client: process %s is not on the accessibility bus\n",
                     qPrintable(parser.value(pid_opt)));
        return 1;
    }
    if (!client.find_button()) {
        std::fprintf(stderr, "a11y client: no push button named \"%s\"\n", qPrintable(parser.value(button_opt)));
        return 1;
    }
    client.run();
    return app.exec();
}

#include "bench_a11y_client.moc"
