#pragma once
// Runs one of lidarctl's board jobs on the library's thread and waits for its
// outcome on the caller's: progress texts are handed to the caller's thread
// as they come, and a job that outlives its time limit is ended (its objects
// deleted, which undoes what it holds) and reported as a timeout.

#include "ctl/job.h"
#include "lidar/error.h"

#include <QObject>
#include <functional>
#include <string>

namespace lidar::detail {

// Makes the job (on the library's thread) with `parent` as its parent; the
// job is started once made.
using MakeJob = std::function<BoardJob*(QObject* parent)>;
using ProgressText = std::function<void(const std::string& text)>;

JobOutcome run_job(const MakeJob& make, double timeout_s, const ProgressText& progress = {});

// The library's error for a failed outcome: the kind from the exit code and
// the tool's text, the message the outcome's own.
Error to_error(const JobOutcome& outcome);

std::string text(const QString& s);
QString qtext(const std::string& s);

}  // namespace lidar::detail
