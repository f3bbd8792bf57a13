#pragma once
// Row 1 of the connection panel: the command link's host and port, Connect /
// Disconnect, Clear Log and Save Log…. The fields show the device each
// configuration read or pick reports.

#include <QString>
#include <QWidget>

class DeviceSession;
class LogPane;
struct DeviceTarget;
enum class LinkState;
class QLineEdit;
class QPushButton;
class QSpinBox;

class ConnectionPanel : public QWidget {
    Q_OBJECT
public:
    // Save Log… writes what `log_pane` holds.
    ConnectionPanel(DeviceSession& session, LogPane& log_pane, QWidget* parent = nullptr);

    void toggle_connection();
    void clear_log();
    // Asks where to, then writes the log's lines there; a failure is shown
    // in the "Error" box and the log keeps every line.
    void save_log();

private:
    void on_link_state_changed(LinkState state);
    void on_target_changed(const DeviceTarget& target);

    DeviceSession& session_;
    LogPane& log_pane_;
    QLineEdit* host_input_ = nullptr;
    QSpinBox* port_input_ = nullptr;
    QPushButton* connect_btn_ = nullptr;
    QPushButton* clear_log_btn_ = nullptr;
    QPushButton* save_log_btn_ = nullptr;
};
