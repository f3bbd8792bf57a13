#pragma once
// What every subcommand shares: its option parser (with --json, --log,
// --timeout, --connect-timeout and --help, whose text ends with the exit
// codes), and running one job on one board with its result printed.

#include "ctl/exit_codes.h"
#include "ctl/job.h"
#include "ctl/output.h"
#include "ctl/target.h"

#include <QCommandLineParser>
#include <QStringList>
#include <functional>
#include <initializer_list>
#include <optional>

class DeviceSession;

struct Subcommand {
    const char* name;
    const char* summary;
    int (*run)(const QStringList& args);
};
// Every subcommand, in the order --help lists them.
const std::vector<Subcommand>& subcommands();

// The candidate closest to a mistyped `word` (a few edits away, or one that
// begins with it), or nothing.
QString did_you_mean(const QString& word, const QStringList& candidates);

// The machine-readable kind of a failure, the "code" beside "error" in the
// JSON: unreachable, timeout, nack, verify_failed, read_back_differs,
// damaged_frames, check_failed, refused_setting, usage, file, interrupted.
QString error_code(ExitCode code, const QString& error);

class CtlParser {
public:
    // `usage` is the line after "Usage: lidarctl", e.g. "info TARGET".
    // --timeout when not given: a reply's time limit, in seconds.
    static constexpr double DEFAULT_REPLY_TIMEOUT_S = 2.0;

    CtlParser(const QString& usage, const QString& description);
    QCommandLineParser& parser() { return parser_; }
    // The exit codes this subcommand can end with, for its --help (all of
    // them unless told).
    void exit_codes(std::initializer_list<ExitCode> codes);
    void add(const QCommandLineOption& option)
    {
        parser_.addOption(option);
        option_names_ << option.names();
    }
    void add_positional(const QString& name, const QString& description, const QString& syntax = QString())
    {
        parser_.addPositionalArgument(name, description, syntax);
    }
    // Parses; on --help prints the help and returns 0 in *exit_code, on an
    // error prints it and returns 2. True when the command goes on.
    bool parse(const QStringList& args, int* exit_code);

    bool json() const { return parser_.isSet(QStringLiteral("json")); }
    bool show_log() const { return parser_.isSet(QStringLiteral("log")); }
    double reply_timeout_s() const { return reply_timeout_s_; }

    // The value of a number option within [min, max]; a usage error (printed,
    // *ok false) otherwise.
    double number(const QString& name, double fallback, double min, double max, bool* ok) const;
    std::optional<BoardAddress> board(const QString& text) const;
    // The target from what is left of the positional arguments (at most one),
    // or from LIDARCTL_TARGET when none is left; a usage error otherwise.
    std::optional<BoardAddress> target(const QStringList& rest) const;
    // Prints "lidarctl: {message}" and the usage line; returns 2.
    int usage_error(const QString& message) const;

private:
    // Qt's parser error in lidarctl's words, with a likely meant option.
    QString parse_error_text() const;

    QCommandLineParser parser_;
    QStringList option_names_;
    QString usage_;
    QString description_;
    double reply_timeout_s_ = DEFAULT_REPLY_TIMEOUT_S;
};

// Connects to `board`, runs the job `make` builds on the session, prints its
// result (text from `text`, or its JSON object with "board" added) or the
// error, and returns the exit code. With `start_without_link` the job also
// runs when the connection failed (a board that answers only as a
// bootloader). `amend` may add to the outcome once the link is closed,
// before it is printed. A first SIGINT/SIGTERM/SIGHUP interrupts the job, which undoes
// what it started; the result is then "INTERRUPTED: ..." and exit code 130.
int run_on_board(const BoardAddress& board, const CtlParser& cli,
                 const std::function<BoardJob*(DeviceSession& session, QObject* parent)>& make,
                 const std::function<QString(const JobOutcome& outcome)>& text, bool start_without_link = false,
                 const std::function<void(JobOutcome& outcome)>& amend = nullptr);
