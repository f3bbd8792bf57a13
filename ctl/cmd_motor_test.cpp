#include "core/timings.h"
#include "ctl/cli.h"
#include "ctl/motor_test_job.h"
#include "ctl/subcommands.h"

#include <QJsonArray>

int run_motor_test(const QStringList& args)
{
    CtlParser cli(QStringLiteral("motor-test TARGET [--tolerance-hz X]"),
                  QStringLiteral("Runs the motor's five-step test, as the LiDAR Control tab's Motor Auto Test:\n"
                                 "query the status, set 8.0 Hz, wait and check the speed, stop, wait and check\n"
                                 "the stop. With --tolerance-hz, a speed error at or over X also fails step 3.\n"
                                 "A step without a reply (the board stopped answering) is exit code 3; a step\n"
                                 "that failed on the board's answer is exit code 1. Each step is shown with its\n"
                                 "name and WARN lines, after the tolerance judged with. Interrupted (Ctrl-C),\n"
                                 "the motor is set back to the speed step 1 found (0 when it was stopped)."));
    cli.exit_codes(
        {ExitCode::Passed, ExitCode::CheckFailed, ExitCode::Usage, ExitCode::Unreachable, ExitCode::Interrupted});
    cli.add_positional(QStringLiteral("TARGET"), QStringLiteral("The board, HOST[:PORT]."));
    cli.add({QStringLiteral("tolerance-hz"), QStringLiteral("Largest speed error allowed at step 3, in Hz."),
             QStringLiteral("X")});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    bool ok = true;
    std::optional<double> tolerance;
    if (cli.parser().isSet(QStringLiteral("tolerance-hz")))
        tolerance = cli.number(QStringLiteral("tolerance-hz"), 1.0, 0.0, 1000.0, &ok);
    if (!ok)
        return int(ExitCode::Usage);
    const std::optional<BoardAddress> board = cli.target(cli.parser().positionalArguments());
    if (!board)
        return int(ExitCode::Usage);
    timings().motor_test_reply_timeout_s = cli.reply_timeout_s();
    return run_on_board(
        *board, cli, [tolerance](DeviceSession& s, QObject* parent) { return new MotorTestJob(s, tolerance, parent); },
        [](const JobOutcome& o) {
            const int passed = o.data.value(QStringLiteral("passed")).toInt();
            const int failed = o.data.value(QStringLiteral("failed")).toInt();
            QStringList lines;
            // The outcome first, as the exit code has it.
            if (o.code == ExitCode::Passed)
                lines << QStringLiteral("motor test PASSED: %1/%2").arg(passed).arg(passed + failed);
            else
                lines << QStringLiteral("motor test FAILED: %1/%2 passed: %3")
                             .arg(passed)
                             .arg(passed + failed)
                             .arg(o.error);
            const QJsonValue tolerance = o.data.value(QStringLiteral("tolerance_hz"));
            lines << (tolerance.isDouble()
                          ? QStringLiteral("tolerance: a speed error of %1 Hz or more at step 3 fails")
                                .arg(tolerance.toDouble())
                          : QStringLiteral("tolerance: none given; as in the window, a speed error of 1.0 Hz or "
                                           "more at step 3 only warns"));
            for (const QJsonValue& v : o.data.value(QStringLiteral("steps")).toArray()) {
                const QJsonObject s = v.toObject();
                QString line = QStringLiteral("step %1/5 %2: %3")
                                   .arg(s.value(QStringLiteral("step")).toInt())
                                   .arg(s.value(QStringLiteral("name")).toString(),
                                        s.value(QStringLiteral("passed")).toBool() ? QStringLiteral("PASS")
                                                                                   : QStringLiteral("FAIL"));
                if (s.contains(QStringLiteral("error")))
                    line += QStringLiteral(" (%1)").arg(s.value(QStringLiteral("error")).toString());
                lines << line;
                for (const QJsonValue& w : s.value(QStringLiteral("warnings")).toArray())
                    lines << QStringLiteral("  ") + w.toString();
            }
            const QJsonValue speed = o.data.value(QStringLiteral("speed_hz"));
            if (speed.isDouble())
                lines << QStringLiteral("speed at step 3: %1 Hz").arg(speed.toDouble(), 0, 'f', 1);
            return lines.join(QLatin1Char('\n'));
        });
}
