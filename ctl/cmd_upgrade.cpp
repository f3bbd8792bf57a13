#include "ctl/cli.h"
#include "ctl/subcommands.h"
#include "ctl/upgrade_job.h"

#include <cstdio>

int run_upgrade(const QStringList& args)
{
    CtlParser cli(QStringLiteral("upgrade TARGET FILE --via app|bootloader"),
                  QStringLiteral("Replaces a board's firmware with the image in FILE, through the running\n"
                                 "application (--via app, packet by packet over the command link, at most 49152\n"
                                 "bytes) or through the bootloader (--via bootloader, at most 53248 bytes), then\n"
                                 "connects again and reads the version back: the new version is part of the\n"
                                 "result. A missing, empty, too large or unreadable FILE is refused before the\n"
                                 "board is touched (exit code 4)."));
    cli.add_positional(QStringLiteral("TARGET"), QStringLiteral("The board, HOST[:PORT]."));
    cli.add_positional(QStringLiteral("FILE"), QStringLiteral("The firmware image (raw bytes)."));
    cli.add({QStringLiteral("via"), QStringLiteral("The upgrade path: app or bootloader."), QStringLiteral("PATH")});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    const QStringList pos = cli.parser().positionalArguments();
    if (pos.size() != 2)
        return cli.usage_error(QStringLiteral("upgrade takes a TARGET and a FILE"));
    const QString via = cli.parser().value(QStringLiteral("via"));
    if (via != QLatin1String("app") && via != QLatin1String("bootloader"))
        return cli.usage_error(QStringLiteral("--via must be app or bootloader"));
    const bool bootloader = via == QLatin1String("bootloader");
    const std::optional<BoardAddress> board = cli.board(pos.at(0));
    if (!board)
        return int(ExitCode::Usage);
    const QString file = pos.at(1);
    // The image is checked before the board is even connected to.
    QByteArray image;
    QString error;
    if (!read_upgrade_image(file, bootloader, &image, &error)) {
        Output out(cli.json());
        if (out.json()) {
            QJsonObject o;
            o.insert(QStringLiteral("board"), board->text());
            o.insert(QStringLiteral("ok"), false);
            o.insert(QStringLiteral("file"), file);
            o.insert(QStringLiteral("error"), error);
            out.result(o, QString());
        }
        out.error(board->text(), error);
        return int(ExitCode::FileError);
    }
    const double timeout = cli.reply_timeout_s();
    return run_on_board(
        *board, cli,
        [&](DeviceSession& s, QObject* parent) { return new UpgradeJob(s, *board, file, bootloader, timeout, parent); },
        [](const JobOutcome& o) {
            return QStringLiteral("upgraded via %1: %2 bytes, CRC-32 %3\nfirmware before: %4\nfirmware after: %5")
                .arg(o.data.value(QStringLiteral("via")).toString())
                .arg(o.data.value(QStringLiteral("size")).toInt())
                .arg(o.data.value(QStringLiteral("crc32")).toString(),
                     o.data.value(QStringLiteral("firmware_before")).toString(),
                     o.data.value(QStringLiteral("firmware_after")).toString());
        });
}
