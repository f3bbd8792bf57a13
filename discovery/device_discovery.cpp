// Discovery scanner (placeholder until it lands)
#include "discovery/device_discovery.h"

DeviceDiscovery::DeviceDiscovery(QObject* parent) : QThread(parent) {}
DeviceDiscovery::~DeviceDiscovery() { wait(); }
void DeviceDiscovery::run() {}
