// UDP scan receiver (placeholder until it lands)
#include "scan/udp_client.h"

UdpClient::UdpClient(QObject* parent) : QThread(parent) {}
UdpClient::~UdpClient() = default;
bool UdpClient::start_listening(int p) { port = p; return false; }
void UdpClient::stop_listening() {}
void UdpClient::run() {}
