#pragma once
// One batch of the station: the boards named or found by one discovery
// exchange, the line's size checked, each board's plan run and recorded, the
// JUnit report written and the closing summary printed. `station` runs one;
// `station --loop` one per batch the operator puts in the fixture.

#include "ctl/discover.h"
#include "ctl/exit_codes.h"
#include "ctl/station.h"

#include <QString>
#include <vector>

class Output;
class ResultsWriter;
class ScanListener;

struct StationBatchOptions {
    StationSettings settings;
    ScanListener* listener = nullptr;  // for the stream step; null when the plan has none
    int parallel = 1;
    bool discover = false;
    DiscoverySettings discovery;
    int expect_boards = 0;  // --expect; 0: the plan's [line], if any
    QString junit_path;     // empty: no JUnit report
    bool live = false;      // the board table is drawn in place (stdout a terminal, not --json)
    bool colour = false;
};

class StationBatch {
public:
    StationBatch(const Plan& plan, const StationBatchOptions& options, Output& out, ResultsWriter& db);
    // Runs the batch on `boards` (with discovery, those it finds as well) and
    // gives the worst exit code; interrupted() says whether a signal came.
    ExitCode run(std::vector<StationBoard> boards);
    bool interrupted() const { return interrupted_; }
    // The runs of the last batch, in slot order.
    const std::vector<BoardRun>& runs() const { return runs_; }

private:
    // The line's size against the boards at hand: the missing runs, and each
    // board's slot. False (with *code) when there is nothing to test.
    bool place_boards(std::vector<StationBoard>& boards, std::vector<BoardRun>& missing, ExitCode* code);

    const Plan& plan_;
    StationBatchOptions o_;
    Output& out_;
    ResultsWriter& db_;
    bool interrupted_ = false;
    std::vector<BoardRun> runs_;
};
