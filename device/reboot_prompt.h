#pragma once
// The reboot buttons of the Network Config and Advanced tabs: the power-cycle
// question (default No), then, on Yes, the soft reboot.

class DeviceSession;

void reboot_after_asking(DeviceSession& session);
