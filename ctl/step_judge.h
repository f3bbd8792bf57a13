#pragma once
// The station's rule book: how one step's job outcome is judged against the
// plan's expectations, and which figures of it are recorded as measurements
// with their units, limits and outcomes.

#include "ctl/job.h"
#include "station/plan.h"
#include "station/run_result.h"

#include <vector>

// Judges one step's job outcome. The step's figures stay as the job gave
// them; the measurements are those figures the station knows, each with the
// plan's limits for it. The command replies' times (`reply_ms`) are limited by
// the plan's reply time limit; a reply over it fails a step that passed.
StepResult judge_step(const PlanStep& step, const JobOutcome& outcome, double reply_timeout_s);

// The figures of a step's outcome as measurements (also for a step that
// failed, as far as it measured anything).
std::vector<Measurement> step_measurements(const PlanStep& step, const QJsonObject& figures, double reply_timeout_s);

// A measurement judged against inclusive limits.
Measurement measurement(const QString& name, double value, const QString& unit, std::optional<double> low,
                        std::optional<double> high);
