/*
 * Reserves one anonymous mapping, hands it out front to back through grow() and unmaps it whole at
 * destruction. A null base_ means nothing is mapped.
 */
#include "core/append_block.h"

#include <sys/mman.h>

#include <utility>

namespace {
constexpr size_t HUGE_PAGE = size_t(2) << 20;
}

AppendArena::AppendArena(size_t capacity_bytes)
{
    if (capacity_bytes == 0)
        return;
    // Whole 2 MiB pages: a request for 3 MiB maps 4, while capacity_ stays at 3.
    const size_t mapped = (capacity_bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return;  // no room at all: every grow() fails
#ifdef MADV_HUGEPAGE
    madvise(p, mapped, MADV_HUGEPAGE);  // advice only; small pages work as well
#endif
    base_ = static_cast<char*>(p);
    capacity_ = capacity_bytes;
    mapped_ = mapped;
}

AppendArena::~AppendArena()
{
    if (base_)
        munmap(base_, mapped_);
}

void AppendArena::swap(AppendArena& other) noexcept
{
    std::swap(base_, other.base_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
}

char* AppendArena::grow(size_t bytes)
{
    // size_ never exceeds capacity_, so the subtraction cannot wrap as size_ + bytes could.
    if (!base_ || bytes > capacity_ - size_)
        return nullptr;
    char* p = base_ + size_;
    size_ += bytes;
    return p;
}
