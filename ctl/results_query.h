#pragma once
// What `results` and `report` share: the options that choose runs, and
// reading the runs from the results database with a time limit.

#include "station/results_db.h"

#include <QStringList>
#include <vector>

class CtlParser;
class Output;

// Adds --db, the filter options named (of "since", "until", "mac", "serial",
// "plan", "verdict", "limit") with their help, and, for tests, the hidden
// --db-timeout S (the results database's time limit).
void add_results_options(CtlParser& cli, const QStringList& filters);

// The filter the command line's options give, with the time limit put in
// force; false when an option is wrong (the usage error printed, *code set).
bool results_options(CtlParser& cli, const QStringList& filters, ResultsFilter* filter, int* code);

// The runs the filter chooses from the database named by the --db option
// (LIDARCTL_DB when empty; lidar-results.sqlite when both are), newest
// first. 0, or the exit code with the error printed. A missing SQLite file
// is an error (never made here), and a database that does not answer within
// the results database's time limit ends the program (exit 4).
int read_results(const QString& db_option, const ResultsFilter& filter, Output& out, std::vector<BoardRun>* runs);
