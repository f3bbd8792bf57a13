#pragma once
// lidar-sim as a child process on 127.0.0.1, for tests that must run with no
// Qt in the program itself: free ports picked by the kernel, the command
// port polled until it answers, the process ended (SIGTERM, then waited for)
// when the object goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// A port no one uses on 127.0.0.1 right now (`type` SOCK_STREAM or SOCK_DGRAM).
inline int free_port(int type)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool port_answers(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Runs a program to its end; its exit code (-1 when it could not run).
inline int run_program(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SimProcess {
public:
    // Starts LIDAR_SIM with its command port, discovery port and scan target
    // on loopback, and `extra` switches.
    explicit SimProcess(const std::vector<std::string>& extra = {})
        : command_port(free_port(SOCK_STREAM)),
          discovery_port(free_port(SOCK_DGRAM)),
          scan_port(free_port(SOCK_DGRAM))
    {
        std::vector<std::string> args = {LIDAR_SIM,
                                         "--port",
                                         std::to_string(command_port),
                                         "--discovery-port",
                                         std::to_string(discovery_port),
                                         "--scan-target",
                                         "127.0.0.1:" + std::to_string(scan_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, LIDAR_SIM, nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("lidar-sim could not be started");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!port_answers(command_port)) {
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("lidar-sim did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~SimProcess()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const int command_port;
    const int discovery_port;
    const int scan_port;

private:
    pid_t pid_ = 0;
};
