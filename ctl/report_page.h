#pragma once
// lidarctl report's page: the figures a line's recorded runs give (yield per
// day and per plan, failures by step, the spread of two measurements, boards
// per hour, the latest failures), and the one self-contained HTML file that
// shows them with the charting library built into lidarctl.

#include "station/run_result.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <vector>

struct ReportScope {
    QString db;              // the database's address as shown (no password)
    QDateTime since, until;  // the runs' period asked for; invalid: open
    QString plan;            // the plan asked for; empty: all
    QDateTime generated;
    int latest_failures = 50;  // rows of the failures table
};

// The page's figures, as the page reads them. Runs that were skipped (none of
// their steps ran) count for nothing; interrupted runs (stopped by the
// operator, not judged) count in no yield; every other run that did not pass
// counts as not passed.
QJsonObject report_data(const std::vector<BoardRun>& runs, const ReportScope& scope);

// The whole HTML file for those figures: the page, the charting library and
// the figures as JSON, each text in it made safe to stand inside the page.
QByteArray report_html(const QJsonObject& data);

// JSON text that can stand inside an HTML <script> element: "<", ">" and "&"
// written as \u escapes, so that no text can close the element.
QByteArray json_for_script(const QJsonObject& data);
