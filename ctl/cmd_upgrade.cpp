/*
 * Checks the arguments and the image file of a firmware upgrade, then hands the work to an
 * UpgradeJob run by run_on_board and words its outcome. The order matters: options, target and
 * file are checked in turn, and each failure returns before a connection is made, so a mistake on
 * the command line leaves the board alone. The chosen path, application or bootloader, decides how
 * the image is checked, how the job uploads it and whether a command connection is required.
 */
#include "ctl/cli.h"
#include "ctl/subcommands.h"
#include "ctl/upgrade_job.h"

#include <QRegularExpression>
#include <cstdio>

namespace {

// "upgraded via app: v1.2.0.7 → v1.2.0.8" or "upgrade FAILED: Verify error 9",
// then the details: the outcome comes first, on stdout as in the exit code.
QString upgrade_text(const JobOutcome& o)
{
    // A version that is missing or null, as when the board did not answer, is not a string and
    // reads "unknown", so the text keeps its shape.
    auto version = [&o](const char* key) {
        const QJsonValue v = o.data.value(QLatin1String(key));
        return v.isString() ? v.toString() : QStringLiteral("unknown");
    };
    QString head;
    if (o.code == ExitCode::Passed) {
        head = QStringLiteral("upgraded via %1: %2 → %3")
                   .arg(o.data.value(QStringLiteral("via")).toString(), version("firmware_before"),
                        version("firmware_after"));
    } else {
        QString why = o.error;
        // Avoids saying it twice: "upgrade failed: Verify error 9" becomes "upgrade FAILED: Verify
        // error 9". The comparison is case-sensitive, and an error without the prefix is kept
        // whole.
        const QString prefix = QStringLiteral("upgrade failed: ");
        if (why.startsWith(prefix))
            why = why.mid(prefix.size());
        head = QStringLiteral("upgrade FAILED: ") + why;
    }
    // The arg() calls bind to the literal and not to the sum, so a percent sign in the error text
    // inside head is not taken for a placeholder. The size fills %1 first; the call with three
    // arguments then fills %2 to %4 in one pass.
    return head + QStringLiteral("\nimage: %1 bytes, CRC-32 %2\nfirmware before: %3\nfirmware after: %4")
                      .arg(o.data.value(QStringLiteral("size")).toInt())
                      .arg(o.data.value(QStringLiteral("crc32")).toString(), version("firmware_before"),
                           version("firmware_after"));
}

}  // namespace

// Returns the usage code for bad arguments, FileError for an image that is refused, and otherwise
// whatever run_on_board makes of the job's outcome.
int run_upgrade(const QStringList& args)
{
    CtlParser cli(QStringLiteral("upgrade TARGET FILE --via app|bootloader [--expect-version V]"),
                  QStringLiteral("Replaces a board's firmware with the image in FILE, through the running\n"
                                 "application (--via app, packet by packet over the command link, at most 49152\n"
                                 "bytes) or through the bootloader (--via bootloader, at most 53248 bytes), then\n"
                                 "connects again and reads the version back: the new version is part of the\n"
                                 "result. A missing, empty, too large or unreadable FILE is refused before the\n"
                                 "board is touched (exit code 4).\n\n"
                                 "The version read back must differ from the one before (exit code 1,\n"
                                 "\"firmware version unchanged\", unless --allow-same-version) and, with\n"
                                 "--expect-version, be V. The versions read before are best effort: a board\n"
                                 "that does not answer them is still upgraded. --via bootloader also recovers a\n"
                                 "board already in its bootloader (no command link): it uploads without the\n"
                                 "reboot command. Interrupted (Ctrl-C), an application upgrade is cancelled on\n"
                                 "the board; a bootloader upload cannot be undone."));
    cli.add_positional(QStringLiteral("TARGET"),
                       QStringLiteral("The board, HOST[:PORT] (LIDARCTL_TARGET when left out)."),
                       QStringLiteral("[TARGET]"));
    cli.add_positional(QStringLiteral("FILE"), QStringLiteral("The firmware image (raw bytes)."));
    cli.add({QStringLiteral("via"), QStringLiteral("The upgrade path: app or bootloader."), QStringLiteral("PATH")});
    cli.add({QStringLiteral("expect-version"), QStringLiteral("The firmware version the board must run afterwards."),
             QStringLiteral("V")});
    cli.add({QStringLiteral("allow-same-version"),
             QStringLiteral("Pass when the version is unchanged (a deliberate re-flash).")});
    cli.add({QStringLiteral("verify-timeout"),
             QStringLiteral("Time limit for the application path's VERIFY reply, in seconds (10)."),
             QStringLiteral("S")});
    cli.add({QStringLiteral("cancel-running"),
             QStringLiteral("Send OTA_CANCEL first, ending an upgrade left open on the board (--via app).")});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    const QStringList pos = cli.parser().positionalArguments();
    // One argument is the FILE, with the target left to LIDARCTL_TARGET; two are TARGET and FILE
    // in that order.
    if (pos.isEmpty() || pos.size() > 2)
        return cli.usage_error(QStringLiteral("upgrade takes a TARGET and a FILE"));
    const QString via = cli.parser().value(QStringLiteral("via"));
    // There is no default path: without --via the value is empty and is refused here, so the user
    // has to choose how the board is written.
    if (via != QLatin1String("app") && via != QLatin1String("bootloader"))
        return cli.usage_error(QStringLiteral("--via must be app or bootloader"));
    UpgradeOptions options;
    options.via_bootloader = via == QLatin1String("bootloader");
    options.reply_timeout_s = cli.reply_timeout_s();
    bool ok = true;
    options.verify_timeout_s = cli.number(QStringLiteral("verify-timeout"), 10.0, 0.05, 3600, &ok);
    if (!ok)
        return int(ExitCode::Usage);
    options.allow_same_version = cli.parser().isSet(QStringLiteral("allow-same-version"));
    options.cancel_running = cli.parser().isSet(QStringLiteral("cancel-running"));
    if (cli.parser().isSet(QStringLiteral("expect-version"))) {
        static const QRegularExpression re(QStringLiteral("^v?\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
        QString v = cli.parser().value(QStringLiteral("expect-version")).trimmed();
        if (!re.match(v).hasMatch())
            return cli.usage_error(
                QStringLiteral("--expect-version: expected a version like v1.2.0.8, got '%1'").arg(v));
        if (!v.startsWith(QLatin1Char('v')))
            v.prepend(QLatin1Char('v'));
        options.expect_version = v;
    }
    // Everything but the last argument belongs to the target. With FILE alone the list is empty,
    // and target() has to find the board elsewhere or give nothing, which ends the run as a usage
    // error.
    const std::optional<BoardAddress> board = cli.target(pos.mid(0, pos.size() - 1));
    if (!board)
        return int(ExitCode::Usage);
    const QString file = pos.last();
    // The image is checked before the board is even connected to.
    QByteArray image;
    QString error;
    // The path matters because the limits differ: by the help text an image of 50000 bytes fits
    // the bootloader's 53248 but not the application's 49152. The bytes serve this check only; the
    // job gets the file's path.
    if (!read_upgrade_image(file, options.via_bootloader, &image, &error)) {
        // This failure comes before run_on_board, so the result is put together here, with the
        // board and the file named in it. In JSON mode the object is written in addition to the
        // error line.
        Output out(cli.json());
        if (out.json()) {
            QJsonObject o;
            o.insert(QStringLiteral("board"), board->text());
            o.insert(QStringLiteral("ok"), false);
            o.insert(QStringLiteral("file"), file);
            o.insert(QStringLiteral("error"), error);
            o.insert(QStringLiteral("code"), error_code(ExitCode::FileError, error));
            out.result(o, QString());
        }
        out.error(board->text(), error);
        return int(ExitCode::FileError);
    }
    // A board in its bootloader may not take a command connection at all;
    // the bootloader path then goes straight to the upload.
    return run_on_board(
        *board, cli,
        [&](DeviceSession& s, QObject* parent) { return new UpgradeJob(s, *board, file, options, parent); },
        upgrade_text, options.via_bootloader);
}
