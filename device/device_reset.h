#pragma once
// The soft reboot, shared by the Network Config tab ("Reboot Device") and the
// Advanced tab ("Reset Device"): ask first, then send RESET_DEVICE.

class DeviceSession;

// Asks in the power-cycle warning box (default No); only on Yes logs and sends
// RESET_DEVICE. The link is left as it is: the device drops it when it reboots.
void reset_device(DeviceSession& session);
