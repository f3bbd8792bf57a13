/*
 * Parses a subcommand's options, then runs one job on one board, from connecting to the printed
 * result and the exit code. Usage errors are printed on stderr where they are found, and the
 * caller gets a failed return. parse() also writes the connect limit into the shared timings(), so
 * it belongs before any connection. run_on_board() waits in an event loop until the job finishes,
 * the connection fails or an interrupt ends it, then adjusts the outcome for damaged frames and
 * prints it.
 */
#include "ctl/cli.h"

#include "ctl/link_integrity.h"

#include "core/timings.h"
#include "ctl/board_link.h"
#include "ctl/interrupts.h"
#include "session/device_session.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <algorithm>
#include <cstdio>

CtlParser::CtlParser(const QString& usage, const QString& description) : usage_(usage), description_(description)
{
    parser_.setApplicationDescription(description + QStringLiteral("\n\n") + QString::fromLatin1(exit_codes_help()));
    parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser_.addOption({QStringLiteral("json"), QStringLiteral("One JSON object per result (JSON Lines).")});
    parser_.addOption({QStringLiteral("log"), QStringLiteral("Show the communication log on stderr.")});
    // The defaults named in the help are the very values parse() falls back to.
    parser_.addOption({QStringLiteral("timeout"),
                       QStringLiteral("Time limit for each reply, in seconds (%1).").arg(DEFAULT_REPLY_TIMEOUT_S),
                       QStringLiteral("S")});
    parser_.addOption(
        {QStringLiteral("connect-timeout"),
         QStringLiteral("Time limit for connecting to a board, in seconds (%1).").arg(Timings().link_connect_timeout_s),
         QStringLiteral("S")});
    parser_.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")});
    // parse_error_text() draws its suggestions from this list, so an option left out of it would
    // still parse but never be suggested.
    option_names_ << QStringLiteral("json") << QStringLiteral("log") << QStringLiteral("timeout")
                  << QStringLiteral("connect-timeout") << QStringLiteral("help");
}

// Turns an exit code and its error text into the short code of the JSON object. It searches the
// message for words, so rewording an error can change the code a script sees. The order of the
// tests decides when several match: an error with both "CRC-16" and "refused" gives
// damaged_frames.
QString error_code(ExitCode code, const QString& error)
{
    auto says = [&error](const char* text) { return error.contains(QLatin1String(text), Qt::CaseInsensitive); };
    switch (code) {
    case ExitCode::Passed: return QString();
    case ExitCode::Unreachable:
        return says("no reply within") ? QStringLiteral("timeout") : QStringLiteral("unreachable");
    case ExitCode::CheckFailed:
        if (says("CRC-16"))
            return QStringLiteral("damaged_frames");
        if (says("refused") || says("[NACK]"))
            return QStringLiteral("nack");
        if (says("verif"))
            return QStringLiteral("verify_failed");
        if (says(" written ") && says(", read "))
            return QStringLiteral("read_back_differs");
        return QStringLiteral("check_failed");
    case ExitCode::Usage: return says("--force") ? QStringLiteral("refused_setting") : QStringLiteral("usage");
    case ExitCode::FileError: return QStringLiteral("file");
    case ExitCode::Interrupted: return QStringLiteral("interrupted");
    }
    return QStringLiteral("check_failed");
}

// Rebuilds the description from the full help text, keeping the lines that do not start with a
// number and the numbered ones whose code is listed. With only code 0 listed, a line starting "0 "
// stays and one starting "1 " goes.
void CtlParser::exit_codes(std::initializer_list<ExitCode> codes)
{
    QStringList kept;
    for (const QString& line : QString::fromLatin1(exit_codes_help()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        bool is_code = false;
        const int code = line.trimmed().section(QLatin1Char(' '), 0, 0).toInt(&is_code);
        if (!is_code || std::any_of(codes.begin(), codes.end(), [code](ExitCode c) { return int(c) == code; }))
            kept << line;
    }
    parser_.setApplicationDescription(description_ + QStringLiteral("\n\n") + kept.join(QLatin1Char('\n')) +
                                      QLatin1Char('\n'));
}

// Returns the candidate closest to the word, or an empty string when none is near enough. The
// inner distance counts single-letter insertions, deletions and replacements, keeping one row of
// the table and overwriting it for each letter of the word.
QString did_you_mean(const QString& word, const QStringList& candidates)
{
    auto distance = [](const QString& a, const QString& b) {
        std::vector<int> row(size_t(b.size()) + 1);
        for (int j = 0; j <= b.size(); ++j)
            row[size_t(j)] = j;
        for (int i = 1; i <= a.size(); ++i) {
            // diagonal carries the previous row's value from one column back, which row has
            // already overwritten by the time it is needed.
            int diagonal = row[0];
            row[0] = i;
            for (int j = 1; j <= b.size(); ++j) {
                const int up = row[size_t(j)];
                row[size_t(j)] = std::min({up + 1, row[size_t(j - 1)] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diagonal = up;
            }
        }
        return row[size_t(b.size())];
    };
    QString best;
    // One more than the edits allowed, as the test below is strict: 7 letters allow max(2, 2) = 2,
    // 12 letters allow 4. So "tiemout" finds "timeout" at distance 2. On a tie the earlier
    // candidate stays.
    int best_distance = std::max(2, int(word.size()) / 3) + 1;
    for (const QString& c : candidates) {
        // A beginning of three letters or more counts as one edit, however much is missing: "conn"
        // finds "connect-timeout", 11 letters longer.
        const int d = c.startsWith(word) && word.size() >= 3 ? 1 : distance(word, c);
        if (d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    return best;
}

QString CtlParser::parse_error_text() const
{
    QStringList names;
    for (const QString& n : option_names_)
        if (n.size() > 1)
            names << n;
    const QStringList unknown = parser_.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString name = unknown.first();
        const QString meant = did_you_mean(name, names);
        return QStringLiteral("unknown option '%1%2'%3")
            .arg(name.size() > 1 ? QStringLiteral("--") : QStringLiteral("-"), name,
                 meant.isEmpty() ? QString() : QStringLiteral("; did you mean --%1?").arg(meant));
    }
    // Qt names the option in quotes: "Missing value after '--port'.",
    // "Unexpected value after '--json'."
    const QString qt = parser_.errorText();
    // Taken from the first quote to the last, so a quote inside the option does not cut it short.
    // Without a pair of quotes the name stays empty.
    const int open = qt.indexOf(QLatin1Char('\''));
    const int close = qt.lastIndexOf(QLatin1Char('\''));
    const QString option = open >= 0 && close > open ? qt.mid(open + 1, close - open - 1) : QString();
    if (qt.startsWith(QLatin1String("Missing value")))
        return QStringLiteral("%1 needs a value").arg(option);
    if (qt.startsWith(QLatin1String("Unexpected value")))
        return QStringLiteral("%1 takes no value").arg(option.section(QLatin1Char('='), 0, 0));
    return qt;
}

// Returns the exit code so that parse() can pass it on; number(), board() and target() ignore it
// and report failure through their own results.
int CtlParser::usage_error(const QString& message) const
{
    std::fprintf(stderr, "lidarctl: %s\nUsage: lidarctl %s (--help for more)\n", message.toUtf8().constData(),
                 usage_.toUtf8().constData());
    return int(ExitCode::Usage);
}

// False means the program should end with *exit_code: Usage after an error, 0 after the help was
// shown. On success *exit_code is left untouched.
bool CtlParser::parse(const QStringList& args, int* exit_code)
{
    if (!parser_.parse(args)) {
        *exit_code = usage_error(parse_error_text());
        return false;
    }
    if (parser_.isSet(QStringLiteral("help"))) {
        QString help = parser_.helpText();
        // Qt names the program and its positional arguments from argv[0]; ours
        // has a subcommand first.
        const int first_line_end = help.indexOf(QLatin1Char('\n'));
        // The text kept from Qt begins with the newline itself, so only its first line is
        // replaced.
        help = QStringLiteral("Usage: lidarctl %1").arg(usage_) + help.mid(first_line_end);
        std::fputs(help.toUtf8().constData(), stdout);
        *exit_code = 0;
        return false;
    }
    // number() clears ok on failure but never sets it, so it has to start out true.
    bool ok = true;
    reply_timeout_s_ = number(QStringLiteral("timeout"), DEFAULT_REPLY_TIMEOUT_S, 0.05, 3600, &ok);
    if (!ok) {
        *exit_code = int(ExitCode::Usage);
        return false;
    }
    // Timings() is a fresh object holding the built-in defaults, while timings() below is the
    // shared one being changed. The fallback is therefore the value the help names, whatever the
    // shared object held before.
    const double connect_s =
        number(QStringLiteral("connect-timeout"), Timings().link_connect_timeout_s, 0.05, 3600, &ok);
    if (!ok) {
        *exit_code = int(ExitCode::Usage);
        return false;
    }
    timings().link_connect_timeout_s = connect_s;
    return true;
}

double CtlParser::number(const QString& name, double fallback, double min, double max, bool* ok) const
{
    if (!parser_.isSet(name))
        return fallback;
    bool parsed = false;
    const double v = parser_.value(name).toDouble(&parsed);
    if (!parsed || !(v >= min && v <= max)) {
        usage_error(QStringLiteral("--%1: expected a number from %2 to %3, got '%4'")
                        .arg(name)
                        .arg(min)
                        .arg(max)
                        .arg(parser_.value(name)));
        *ok = false;
        return fallback;
    }
    return v;
}

std::optional<BoardAddress> CtlParser::board(const QString& text) const
{
    const std::optional<BoardAddress> b = parse_board_address(text);
    if (!b)
        usage_error(board_address_problem(text));
    return b;
}

std::optional<BoardAddress> CtlParser::target(const QStringList& rest) const
{
    if (rest.size() > 1) {
        usage_error(QStringLiteral("unexpected argument '%1'").arg(rest.at(1)));
        return std::nullopt;
    }
    if (!rest.isEmpty())
        return board(rest.first());
    // Consulted only when no argument was given; a variable that is set but empty counts as not
    // set.
    const QString env = qEnvironmentVariable("LIDARCTL_TARGET");
    if (env.isEmpty()) {
        usage_error(QStringLiteral("no TARGET given (nor LIDARCTL_TARGET set)"));
        return std::nullopt;
    }
    return board(env);
}

// Runs the job that make() builds and returns the exit code, blocking until it is over. With
// start_without_link the job is started even after a failed connection, so it must cope with a
// session that has no link. text() is called for Passed and CheckFailed outside JSON mode. amend()
// may change the outcome, and runs before the check for damaged frames, which can still turn its
// pass into a failure.
int run_on_board(const BoardAddress& board, const CtlParser& cli,
                 const std::function<BoardJob*(DeviceSession&, QObject*)>& make,
                 const std::function<QString(const JobOutcome&)>& text, bool start_without_link,
                 const std::function<void(JobOutcome&)>& amend)
{
    Output out(cli.json());
    DeviceSession session;
    if (cli.show_log()) {
        QObject::connect(&session.log(), &CommunicationLog::line_added,
                         [&out](const LogLine& line) { out.log_line(line.text); });
    }
    // Both watchers are set up before connecting, so they are in place for the first frames. They
    // and the session are declared before loop, hence destroyed after it and after a job parented
    // to it.
    LinkIntegrity integrity(session);
    const FirstReplyWatch first_reply(session);
    const Interrupts::UndoScope undo_scope;
    QEventLoop loop;
    JobOutcome outcome;
    bool ended = false;
    BoardJob* job = nullptr;
    auto end = [&](const JobOutcome& o) {
        if (ended)
            return;  // a job finishes once; an interrupted one may still hear from its board
        ended = true;
        outcome = o;
        loop.quit();
    };
    QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, &loop, [&] {
        out.progress(QString());
        std::fprintf(stderr, "lidarctl: %s: %s, undoing what was started (again to stop at once)\n",
                     board.text().toUtf8().constData(), Interrupts::instance().signal_name().toUtf8().constData());
        // With a job, the loop keeps running until the job reports that it has finished. Without
        // one, end() is called here, and a connect callback that still arrives finds ended set and
        // starts nothing.
        if (job)
            job->interrupt();
        else
            end(JobOutcome::interrupted(QStringLiteral("nothing to undo")));
    });
    out.progress(QStringLiteral("%1: connecting…").arg(board.text()));
    connect_board(session, board, &loop, [&](bool connected, const QString& error) {
        if (ended)
            return;
        if (!connected && !start_without_link) {
            end(JobOutcome::failed(ExitCode::Unreachable, error));
            return;
        }
        job = make(session, &loop);
        QObject::connect(job, &BoardJob::progress, &loop,
                         [&out, &board](const QString& p) { out.progress(board.text() + QStringLiteral(": ") + p); });
        QObject::connect(job, &BoardJob::finished, &loop, end);
        job->start();
    });
    // The callback may have ended the run already. Quitting a loop that is not running has no
    // effect, so entering exec() then would wait for an end that has passed.
    if (!ended)
        loop.exec();
    session.disconnect_from_device();
    if (amend) {
        out.progress(QString());  // what amend prints starts on a line of its own
        amend(outcome);
    }
    // A board whose frames came damaged is faulty, whatever they said.
    if (!integrity.clean()) {
        outcome.data.insert(QStringLiteral("crc_mismatches"), integrity.crc_mismatches());
        outcome.data.insert(QStringLiteral("resyncs"), integrity.resyncs());
        // Other outcomes, such as Unreachable or Interrupted, keep their code and error and only
        // gain the two counters above.
        if (outcome.code == ExitCode::Passed || outcome.code == ExitCode::CheckFailed) {
            outcome.code = ExitCode::CheckFailed;
            outcome.error =
                outcome.error.isEmpty() ? integrity.text() : outcome.error + QStringLiteral("; ") + integrity.text();
        }
    }

    // Done before the object is filled, so the JSON error and the code derived from it use the
    // explained text.
    if (outcome.code == ExitCode::Unreachable)
        outcome.error = first_reply.explain(outcome.error);
    QJsonObject object = outcome.data;
    object.insert(QStringLiteral("board"), board.text());
    object.insert(QStringLiteral("ok"), outcome.code == ExitCode::Passed);
    if (!outcome.error.isEmpty()) {
        object.insert(QStringLiteral("error"), outcome.error);
        // A code the job put into its own data wins over the one derived from the error text.
        if (!object.contains(QStringLiteral("code")))
            object.insert(QStringLiteral("code"), error_code(outcome.code, outcome.error));
    }
    // In JSON mode every outcome prints an object. Otherwise Unreachable, Usage and FileError
    // print no result, just the error further down.
    if (outcome.code == ExitCode::Interrupted)
        out.result(object, QStringLiteral("INTERRUPTED: ") + object.value(QStringLiteral("undone")).toString());
    else if (outcome.code == ExitCode::Passed || outcome.code == ExitCode::CheckFailed || out.json()) {
        QString human = out.json() ? QString() : text(outcome);
        // The first line carries the verdict: a failure never reads as a result.
        if (outcome.code == ExitCode::CheckFailed &&
            !human.section(QLatin1Char('\n'), 0, 0).contains(QLatin1String("FAILED")))
            human =
                QStringLiteral("FAILED: ") + outcome.error + (human.isEmpty() ? QString() : QLatin1Char('\n') + human);
        out.result(object, human);
    }
    if (outcome.code != ExitCode::Passed)
        out.error(board.text(), outcome.error);
    out.progress(QString());
    return int(outcome.code);
}
