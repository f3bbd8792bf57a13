/*
 * Sends the reset command through the session once the caller passes a yes, and turns the result
 * of the send into log lines and a bool.
 */
#include "device/device_reset.h"

#include "link/tcp_command.h"
#include "session/device_session.h"

bool reset_device(DeviceSession& session, bool confirmed)
{
    if (!confirmed)
        return false;
    session.log_info(QStringLiteral("Sending reboot command to device..."));
    if (!session.send(TcpCommand::RESET_DEVICE)) {
        session.log_error(QStringLiteral("[X] Failed to send reboot command"));
        return false;
    }
    session.log_info(QStringLiteral("[OK] Reboot command sent"));
    session.log_info(QStringLiteral("Device is rebooting..."));
    return true;
}
