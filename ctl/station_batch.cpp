/*
 * Takes a batch of boards from discovery or the caller's list to a printed result and one exit
 * code. run() first settles which boards there are, then place_boards() gives them slots and makes
 * failed runs for the slots left empty. A Station tests the boards, each finished run goes to the
 * results writer, and the writer's answer, not the end of the test, is what prints the run,
 * updates the table and worsens the exit code. The handlers are lambdas over run()'s local
 * variables, so they are tied to its event loop or its station and end with them.
 */
#include "ctl/station_batch.h"

#include "core/factory_defaults.h"
#include "ctl/board_table.h"
#include "ctl/interrupts.h"
#include "ctl/output.h"
#include "ctl/results_writer.h"
#include "ctl/station_report.h"
#include "station/junit.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <algorithm>
#include <cstdio>

StationBatch::StationBatch(const Plan& plan, const StationBatchOptions& options, Output& out, ResultsWriter& db)
    : plan_(plan),
      o_(options),
      out_(out),
      db_(db)
{
}

// Returns false, with *code set, in one case: discovery found nothing and no size is expected.
// With an expected size the same empty result goes on, and each slot becomes a missing run.
bool StationBatch::place_boards(std::vector<StationBoard>& boards, std::vector<BoardRun>& missing, ExitCode* code)
{
    std::vector<QString> slot_addresses;
    int expected = o_.expect_boards;
    if (plan_.line) {
        slot_addresses = plan_.line->slot_addresses;
        // Zero means the options gave no size, so the plan's is taken; a size from the options
        // outranks it.
        if (expected == 0)
            expected = plan_.line->boards;
    }
    if (expected > 0) {
        QStringList found;
        for (const StationBoard& b : boards)
            found << b.address.host;
        // With 4 planned addresses and an expected size of 6 the list is emptied, and the steps
        // below place the boards by count and order instead of by address.
        if (int(slot_addresses.size()) != expected)
            slot_addresses.clear();  // --expect gave another size: the slots no longer name the line
        // Which hosts were found and how many is what counts here, so this can come before the
        // boards are sorted.
        missing = missing_board_runs(plan_, o_.settings, expected, slot_addresses, found, FACTORY_COMMAND_PORT);
        for (const StationBoard& b : boards) {
            if (!slot_addresses.empty() &&
                std::find(slot_addresses.begin(), slot_addresses.end(), b.address.host) == slot_addresses.end())
                out_.error(b.address.text(), QStringLiteral("not one of the plan's slots; tested all the same"));
        }
        // Each board's slot: where the plan names it, else in the order named
        // or, found by discovery, in the order of their addresses (answers
        // come in any order; a board keeps its slot from batch to batch).
        if (o_.discover && slot_addresses.empty()) {
            // Each part of the address gets three decimal digits, so parts compare as numbers: a
            // last part of 9 sorts before 10, which a text comparison would turn round. A part
            // that is not a number counts as 0.
            auto key = [](const StationBoard& b) {
                quint64 k = 0;
                for (const QString& part : b.address.host.split(QLatin1Char('.')))
                    k = k * 1000 + part.toUInt();
                return k;
            };
            std::stable_sort(boards.begin(), boards.end(),
                             [&key](const StationBoard& a, const StationBoard& b) { return key(a) < key(b); });
        }
        // Without addresses the first `expected` boards fill the slots in order and the rest get
        // 0: of 5 boards on a line of 4, the fifth has slot 0. This fits missing_board_runs(),
        // which numbers its runs from the slot after the boards found.
        for (size_t i = 0; i < boards.size(); ++i) {
            StationBoard& b = boards[i];
            if (slot_addresses.empty()) {
                b.slot = int(i) < expected ? int(i + 1) : 0;
                continue;
            }
            const auto at = std::find(slot_addresses.begin(), slot_addresses.end(), b.address.host);
            // The first address is slot 1; a board at none of the planned addresses gets 0.
            b.slot = at == slot_addresses.end() ? 0 : int(at - slot_addresses.begin()) + 1;
        }
        if (slot_addresses.empty() && int(boards.size()) > expected)
            out_.error(
                QString(),
                QStringLiteral("%1 boards found, the line holds %2; all are tested").arg(boards.size()).arg(expected));
    } else if (o_.discover) {
        if (boards.empty()) {
            out_.error(QString(), QStringLiteral("no boards answered the discovery request"));
            *code = ExitCode::Unreachable;
            return false;
        }
        out_.error(QString(), QStringLiteral("discovery found %1 board%2 (--expect N or a [line] table in the plan "
                                             "makes a board short a failure)")
                                  .arg(boards.size())
                                  .arg(boards.size() == 1 ? "" : "s"));
    }
    return true;
}

ExitCode StationBatch::run(std::vector<StationBoard> boards)
{
    QElapsedTimer clock;
    clock.start();
    interrupted_ = false;
    // Emptied at the start, so that a batch that returns early does not leave the runs of the one
    // before.
    runs_.clear();
    QEventLoop loop;
    // The table, once drawn, takes every message above it.
    BoardTable table(stdout, o_.colour);
    auto say = [&](const QString& board, const QString& message) { table.above([&] { out_.error(board, message); }); };
    // Connected for discovery and test alike. The progress line is cleared before the message so
    // that the two do not mix.
    QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, &loop, [&] {
        interrupted_ = true;
        out_.progress(QString());
        say(QString(), QStringLiteral("%1: stopping; the boards under test undo what they started "
                                      "(again to stop at once)")
                           .arg(Interrupts::instance().signal_name()));
    });

    // ---- the boards from discovery ----
    if (o_.discover) {
        out_.progress(QStringLiteral("discovering boards…"));
        QString discover_error;
        discover_boards(o_.discovery, &loop, [&](const QVector<DeviceInfo>& found, const QString& e) {
            discover_error = e;
            for (const DeviceInfo& d : found) {
                BoardAddress a;
                a.host = d.ip;
                // An answer with port 0 leaves the port a BoardAddress starts with.
                if (d.tcp_port != 0)
                    a.port = d.tcp_port;
                // Found boards are added to the ones the caller passed in, and carry the MAC,
                // serial number and firmware from the discovery answer.
                boards.push_back({a, d.mac, d.serial_number, d.firmware});
            }
            loop.quit();
        });
        // During discovery an interrupt may end the wait at once, as there is nothing to undo. The
        // connection is taken away afterwards because the same loop serves the test, where running
        // boards need it to undo what they started.
        const QMetaObject::Connection stop_discovery =
            QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, &loop, &QEventLoop::quit);
        loop.exec();
        QObject::disconnect(stop_discovery);
        out_.progress(QString());
        if (interrupted_)
            return ExitCode::Interrupted;  // nothing was started on any board
        if (!discover_error.isEmpty()) {
            out_.error(QString(), discover_error);
            return ExitCode::Unreachable;
        }
    }

    // ---- the line's size: a board short is a failure, never a gap ----
    std::vector<BoardRun> missing;
    ExitCode code = ExitCode::Passed;
    if (!place_boards(boards, missing, &code))
        return code;

    // ---- the run ----
    Station station(plan_, o_.settings, o_.listener, o_.parallel);
    for (const StationBoard& b : boards) {
        station.add_board(b);
        table.add_board(b.address.text(), b.slot);
    }
    for (const BoardRun& run : missing)
        table.add_run(run);
    ExitCode worst = ExitCode::Passed;
    std::vector<BoardRun> runs;
    QStringList not_recorded;                              // the targets of the runs the database did not take
    int unrecorded = int(boards.size() + missing.size());  // runs not back from the database yet
    bool station_done = false;
    if (o_.live) {
        QObject::connect(&station, &Station::board_activity, &loop,
                         [&table](const BoardRun& run, const QString& text) { table.activity(run, text); });
    } else {
        QObject::connect(&station, &Station::progress, &loop, [this](const QString& text) { out_.progress(text); });
    }
    // Each run goes to the database as its board finishes; its line is
    // printed once the database has said whether it took it.
    QObject::connect(&station, &Station::board_finished, &db_, &ResultsWriter::record);
    QObject::connect(&db_, &ResultsWriter::recorded, &loop,
                     [&](const BoardRun& run, bool recorded, const QString& why) {
                         ExitCode board_code = ExitCode(board_run_exit_code(run));
                         // A board that passed every step still brings FileError into the exit
                         // code when its run was not stored, and its JSON object then says "ok"
                         // false, so a lost record cannot look like a success.
                         if (!recorded)
                             board_code = worse(board_code, ExitCode::FileError);
                         worst = worse(worst, board_code);
                         if (out_.json()) {
                             QJsonObject o = board_run_json(run);
                             o.insert(QStringLiteral("recorded"), recorded);
                             if (!recorded)
                                 o.insert(QStringLiteral("ok"), false);
                             out_.result(o, QString());
                         }
                         table.finished(run, recorded);
                         // On the table the summary lists each failure; elsewhere it is said as it comes.
                         if (!o_.live) {
                             for (const StepResult& s : run.steps) {
                                 if (s.verdict != Verdict::Pass && s.verdict != Verdict::Skipped)
                                     out_.error(run.target, QStringLiteral("%1: %2").arg(s.name, s.message));
                             }
                         }
                         if (!recorded) {
                             not_recorded << run.target;
                             // Goes through the table, because a message written straight to the
                             // terminal would break the drawn rows.
                             say(run.target, QStringLiteral("not recorded: %1").arg(why));
                         }
                         runs.push_back(run);
                         if (--unrecorded == 0 && station_done)
                             loop.quit();
                     });
    QObject::connect(&station, &Station::all_finished, &loop, [&] {
        station_done = true;
        if (unrecorded == 0)
            loop.quit();
    });
    QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, &station, &Station::interrupt);
    // Queued before the station starts, so the missing slots are answered ahead of the tested
    // boards. The handler for `recorded` has to be connected by now: a writer that has given up
    // answers inside record().
    for (const BoardRun& run : missing)
        db_.record(run);
    if (o_.live)
        table.start();
    station.start();
    loop.exec();
    table.stop();
    out_.progress(QString());
    // The writer belongs to the caller and outlives this batch. Its handler appends to `runs`,
    // which is moved from just below, so it is cut off first.
    QObject::disconnect(&db_, &ResultsWriter::recorded, &loop, nullptr);

    // ---- what the batch gave, in slot order ----
    runs = in_slot_order(std::move(runs));
    if (!out_.json()) {
        if (!o_.live) {
            // These lines wait until the end so that they can come in slot order; JSON objects
            // were printed in the handler, in the order of the writer's answers.
            for (const BoardRun& run : runs)
                out_.result({}, board_run_line(run) +
                                    (not_recorded.contains(run.target) ? QStringLiteral("  NOT RECORDED") : QString()));
        }
        const QString summary = station_summary(runs, not_recorded.size(), clock.elapsed() / 1000.0, o_.colour);
        std::fprintf(stdout, "%s\n", summary.toUtf8().constData());
        std::fflush(stdout);
    }
    if (!o_.junit_path.isEmpty()) {
        QString error;
        // Written in every output mode, from the sorted runs. A report that cannot be written
        // worsens the exit code but does not discard the batch's results.
        if (!write_junit(o_.junit_path, runs, &error)) {
            out_.error(QString(), QStringLiteral("JUnit report: %1").arg(error));
            worst = worse(worst, ExitCode::FileError);
        }
    }
    if (interrupted_)
        worst = worse(worst, ExitCode::Interrupted);
    runs_ = std::move(runs);
    return worst;
}
