#pragma once
// What `results` and `report` share: the options that choose runs, and
// reading the runs from the results database with a time limit.

#include "station/results_db.h"

#include <QStringList>
#include <vector>

class CtlParser;
class Output;

// Adds the filter options named (of "since", "until", "mac", "serial",
// "plan", "verdict", "limit") to the parser, with their help.
void add_results_filter_options(CtlParser& cli, const QStringList& names);

// The filter the command line's options give; false when one is wrong (the
// usage error printed, *code set).
bool results_filter(CtlParser& cli, const QStringList& names, ResultsFilter* filter, int* code);

// The runs the filter chooses from the database named by the --db option
// (LIDARCTL_DB when empty; lidar-results.sqlite when both are), newest
// first. 0, or the exit code with the error printed. A missing SQLite file
// is an error (never made here), and a database that does not answer within
// the results database's time limit ends the program (exit 4).
int read_results(const QString& db_option, const ResultsFilter& filter, Output& out, std::vector<BoardRun>* runs);
