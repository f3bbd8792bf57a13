// Finds the boards on the bench and prints each one's versions.
#include <iostream>
#include <lidar/lidar.h>

int main()
{
    for (const lidar::DiscoveredBoard& found : lidar::discover(2.0)) {
        lidar::Board board(found.ip, found.tcp_port);
        const lidar::BoardInfo info = board.info();
        std::cout << found.ip << "  " << found.mac << "  " << info.serial << "  firmware " << info.firmware
                  << "  bootloader " << info.bootloader << "\n";
    }
}
