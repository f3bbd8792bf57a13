#pragma once
// JUnit XML of station runs, for CI dashboards, in the shape the common strict
// JUnit schema takes: one <testsuite> per board (named by its serial, else its
// MAC, else its target), one <testcase> per step and try; a failed step
// carries <failure>, an unreachable, missing, interrupted, error or timeout one
// <error> (its type the verdict), a skipped one <skipped/>. The board's record
// and every measurement (value, unit, limits, outcome) are the suite's
// properties.

#include "station/run_result.h"

#include <QString>

#include <vector>

// Writes the whole file or leaves what was there before; false and *error on failure.
bool write_junit(const QString& path, const std::vector<BoardRun>& runs, QString* error);

// Whether a report could be written at `path` (its folder takes a new file
// and an existing file there may be replaced); nothing is left behind.
bool junit_writable(const QString& path, QString* error);
