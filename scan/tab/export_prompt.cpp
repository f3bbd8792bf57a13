/*
 * Takes one export from file dialog to log line and leaves the parts that differ to the caller:
 * `write` runs only for a path with a known ending, `done` only after `write` succeeded.
 */
#include "scan/tab/export_prompt.h"

#include "session/device_session.h"

void prompt_export(DeviceSession& session, QWidget* parent, const QString& title,
                   const std::function<ExportResult(const QString& path)>& write,
                   const std::function<QString(const ExportResult&, const QString& path)>& done)
{
    const QString path = session.dialogs().save_file(parent, title, export_dialog_filter());
    // No path ends the export silently, with neither log line nor box.
    if (path.isEmpty())
        return;
    if (!export_format_for(path, nullptr)) {
        session.dialogs().warning(
            parent, QStringLiteral("Export Failed"),
            QStringLiteral("Choose a file name ending in %1: %2").arg(export_extensions_text(), path));
        return;
    }
    const ExportResult r = write(path);
    if (!r.ok) {
        session.log_error(QStringLiteral("Export failed: ") + r.error);
        session.dialogs().warning(parent, QStringLiteral("Export Failed"), r.error);
        return;
    }
    session.log_info(done(r, path));
}
