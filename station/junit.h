#pragma once
// JUnit XML of station runs, for CI dashboards: one <testsuite> per board
// (named by its MAC, or its target when the MAC is unknown), one <testcase> per
// step; a failed step carries <failure>, an unreachable, missing or
// interrupted one <error> (its type the verdict), a skipped one <skipped/>.

#include "station/run_result.h"

#include <QString>

#include <vector>

// Writes the whole file or leaves what was there before; false and *error on failure.
bool write_junit(const QString& path, const std::vector<BoardRun>& runs, QString* error);
