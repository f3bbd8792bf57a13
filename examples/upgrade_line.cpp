// Upgrades every board given: upgrade_line FIRMWARE.bin HOST[:PORT]...
#include <iostream>
#include <lidar/lidar.h>
#include <string>

int main(int argc, char** argv)
{
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string target = argv[i];
        const std::size_t colon = target.find(':');
        try {
            lidar::Board board(target.substr(0, colon),
                               colon == std::string::npos ? 6000 : std::stoi(target.substr(colon + 1)));
            const lidar::UpgradeResult r =
                board.upgrade(argv[1], lidar::UpgradeVia::app,
                              [&](int, const std::string& step) { std::cerr << target << ": " << step << "\n"; });
            std::cout << target << ": " << r.firmware_before << " -> " << r.firmware_after << "\n";
        } catch (const lidar::Error& e) {
            // A lidar::Error costs only this board; the loop goes on to the next.
            std::cout << target << ": " << e.code_name() << ": " << e.what() << "\n";
            ++failed;
        }
    }
    // 2 means no host was given, 1 that at least one board failed.
    return argc < 3 ? 2 : failed ? 1 : 0;
}
