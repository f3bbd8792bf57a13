#pragma once
// How the station and `results` show a board run: one line of text, or one
// JSON object (the run's record with "board" and "ok" added).

#include "station/run_result.h"

#include <QJsonObject>
#include <QString>

#include <vector>

// The run's record for --json: to_json(run) plus "board" (its target) and
// "ok" (every step that ran passed).
QJsonObject board_run_json(const BoardRun& run);

// "127.0.0.2:6000 02:4C:49:44:00:01 KRL2612150001 FAIL 4.2 s  info=pass config=fail(ip: ...) ..."
QString board_run_line(const BoardRun& run);

// A recorded run as `results` lists it: its number and start time first.
QString recorded_run_line(const BoardRun& run);
// The header over those lines.
QString recorded_runs_header();

// The runs in the line's order: by slot, boards without one after those with
// one, in the order given (a stable sort on the slot).
std::vector<BoardRun> in_slot_order(std::vector<BoardRun> runs);

// The closing summary, as pytest ends its run: "8 boards: 7 passed, 1 failed,
// 0 missing, 0 interrupted in 13.2 s" (unreachable, error and timeout counts
// added where not 0, and the runs the database did not take), coloured green
// when every board passed and was recorded and red otherwise when `colour`;
// then one line per step that did not pass (the last try of each), board by
// board in slot order:
// "FAIL slot 3 127.0.0.4:6000 KRL2612150003: motor_test: speed error …".
QString station_summary(const std::vector<BoardRun>& runs, int not_recorded, double seconds, bool colour);

// "slot 3 127.0.0.4:6000", or the target alone for a board with no slot.
QString board_label(const QString& target, int slot);

// The ANSI colour a verdict is shown in: green, red, yellow (interrupted,
// skipped) — a number for "\033[%1m".
int verdict_colour(Verdict v);

// The exit code one board's run stands for: 0 pass, 1 fail, 3 unreachable or
// missing, 130 interrupted; a run of which no step ran counts as failed.
int board_run_exit_code(const BoardRun& run);

// The file of an SQLite results address ("" → lidar-results.sqlite in the
// working directory, sqlite:PATH, a bare PATH); empty for a server address.
QString sqlite_results_path(const QString& url);
