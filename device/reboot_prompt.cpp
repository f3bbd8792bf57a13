/*
 * Asks the user to confirm, passes the answer to reset_device, and logs the reconnect hint only
 * when that call returns true.
 */
#include "device/reboot_prompt.h"

#include "device/device_ops_codec.h"
#include "device/device_reset.h"
#include "session/device_session.h"

void reboot_after_asking(DeviceSession& session)
{
    const bool yes = session.dialogs().warning_question(nullptr, reboot_confirm_title(), reboot_confirm_text(), true,
                                                        Dialogs::TextFormat::Rich);
    if (reset_device(session, yes))
        session.log_info(QStringLiteral("Wait 5 seconds, then click 'Connect' to reconnect"));
}
