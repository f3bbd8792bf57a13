#pragma once
/// \file
/// liblidar: the LiDAR board from C++ — discovery, the board's jobs and the
/// scan stream, on the same flows, codecs and records as lidar-test-tool and
/// lidarctl. No Qt types in this API; a program with no Qt event loop of its
/// own works (the library runs one on a thread of its own). A Qt program
/// makes its QCoreApplication before its first call into the library; the
/// library then runs its objects on a QThread of its own beside it.
///
///   for (const auto& b : lidar::discover(2.0))
///       std::cout << b.ip << " " << lidar::Board(b.ip, b.tcp_port).info().firmware << "\n";

#include "lidar/board.h"
#include "lidar/error.h"
#include "lidar/scan.h"

namespace lidar {

/// The library's version, "MAJOR.MINOR.PATCH".
const char* version() noexcept;

}  // namespace lidar
