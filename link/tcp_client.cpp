// Command link client (placeholder until it lands)
#include "link/tcp_client.h"

TcpClient::TcpClient(QObject* parent) : QThread(parent) {}
TcpClient::~TcpClient() { wait(); }
bool TcpClient::connect_to_device(const QString& h, int p) { host = h; port = p; return false; }
void TcpClient::disconnect_from_device() { emit disconnected(); }
bool TcpClient::send_command(int, const QByteArray&) { return false; }
void TcpClient::run() {}
