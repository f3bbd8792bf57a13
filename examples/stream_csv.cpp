// Starts a board's scan and writes one revolution as CSV:
// stream_csv HOST [COMMAND_PORT [SCAN_PORT]]
#include <iostream>
#include <lidar/lidar.h>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return std::cerr << "usage: stream_csv HOST [COMMAND_PORT [SCAN_PORT]]\n", 2;
    // Created before scan_start(), so that the stream already exists when the board is told to
    // send.
    lidar::ScanStream stream(argc > 3 ? std::stoi(argv[3]) : 7000, lidar::ScanMode::revolutions);
    lidar::Board board(argv[1], argc > 2 ? std::stoi(argv[2]) : 6000);
    board.scan_start();
    const std::optional<lidar::Scan> turn = stream.next(5.0);
    board.scan_stop();
    std::cout << "angle_deg,distance_mm,intensity\n";
    // Without a revolution `turn` is empty and the loop never runs: the output is the header line
    // alone and the exit code 1.
    for (std::size_t i = 0; turn && i < turn->size(); ++i)
        std::cout << turn->angles[i] << "," << turn->distances[i] << "," << int(turn->intensities[i]) << "\n";
    return turn ? 0 : 1;
}
