#include "app/process_memory.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <unistd.h>

namespace {
const char* const TUNABLE = "glibc.malloc.hugetlb";
}

void return_large_blocks_to_the_system()
{
    // A fixed threshold (the default starts at 128 KiB and moves up to 32 MiB).
    // Blocks this large are few: each costs a system call, which at their
    // sizes is nothing beside filling them.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
}

std::string with_huge_page_tunable(const char* current)
{
    const std::string cur = current ? current : "";
    if (cur.find(TUNABLE) != std::string::npos)
        return {};
    const std::string ours = std::string(TUNABLE) + "=1";  // madvise(MADV_HUGEPAGE) on what malloc maps
    return cur.empty() ? ours : cur + ":" + ours;
}

void back_large_blocks_with_huge_pages(char* argv[])
{
    const std::string tunables = with_huge_page_tunable(std::getenv("GLIBC_TUNABLES"));
    if (tunables.empty())
        return;  // set already: this is the second start, or the user chose
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(mode, modes);
    if (modes.find("[always]") == std::string::npos && modes.find("[madvise]") == std::string::npos)
        return;  // no huge pages to be had: nothing to gain from a second start
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0)
        return;
    // The program's own path, not /proc/self/exe: the process keeps its name.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        ::execv(self, argv);
    }
    // Could not start again: run on as we are, without the tunable.
    ::unsetenv("GLIBC_TUNABLES");
}
