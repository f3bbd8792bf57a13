#include "device/device_reset.h"

#include "session/device_session.h"
#include "device/device_ops_codec.h"
#include "link/tcp_command.h"

void reset_device(DeviceSession& session)
{
    if (!session.dialogs().warning_question(nullptr, reboot_confirm_title(), reboot_confirm_text(),
                                            true, Dialogs::TextFormat::Rich))
        return;
    session.log_info(QStringLiteral("Sending reboot command to device..."));
    if (session.send(TcpCommand::RESET_DEVICE)) {
        session.log_info(QStringLiteral("[OK] Reboot command sent"));
        session.log_info(QStringLiteral("Device is rebooting..."));
        session.log_info(QStringLiteral("Wait 5 seconds, then click 'Connect' to reconnect"));
    } else {
        session.log_error(QStringLiteral("[X] Failed to send reboot command"));
    }
}
