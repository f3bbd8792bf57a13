#pragma once
// The Version Info tab: five request buttons and one pane for the decoded
// version and product information replies.

#include <QByteArray>
#include <QWidget>

class DeviceSession;
struct PaneUpdate;
class QTextEdit;

class VersionTab : public QWidget {
    Q_OBJECT
public:
    explicit VersionTab(DeviceSession& session, QWidget* parent = nullptr);

    void get_all_versions();
    void get_firmware_version();
    void get_hardware_version();
    void get_bootloader_version();
    void get_product_info();
    void parse_all_versions(const QByteArray& data);
    void parse_single_version(int cmd, const QByteArray& data);
    void parse_product_info(const QByteArray& data);

private:
    void request(int cmd, const char* line);
    void apply(const PaneUpdate& update);

    DeviceSession& session_;
    QTextEdit* version_display_ = nullptr;
};
