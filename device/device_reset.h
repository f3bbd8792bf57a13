#pragma once
// The soft reboot: RESET_DEVICE with its log lines, shared by the Network
// Config tab ("Reboot Device"), the Advanced tab ("Reset Device") and
// lidarctl's `config set --reboot`. It asks nothing itself: the caller brings
// the user's answer (the tabs ask the power-cycle question, the command line's
// flag is the answer).

class DeviceSession;

// Without `confirmed` nothing happens. Otherwise logs and sends RESET_DEVICE;
// true when the command went out. The link is left as it is: the device drops
// it when it reboots.
bool reset_device(DeviceSession& session, bool confirmed);
