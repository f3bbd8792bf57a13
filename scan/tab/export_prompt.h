#pragma once
// "Export…" and "Export Range…": the file dialog, the check of the chosen
// name, the export itself and how it went, in the log and in a box.

#include "scan/record/scan_export.h"

#include <QString>
#include <functional>

class DeviceSession;
class QWidget;

// Asks where to write (the export formats' filter), refuses a name no format
// is named by, writes with `write` and logs `done` of its result; a failure
// is logged and shown in a box.
void prompt_export(DeviceSession& session, QWidget* parent, const QString& title,
                   const std::function<ExportResult(const QString& path)>& write,
                   const std::function<QString(const ExportResult&, const QString& path)>& done);
