#include "app/process_memory.h"

#include <malloc.h>

void return_large_blocks_to_the_system()
{
    // A fixed threshold (the default starts at 128 KiB and moves up to 32 MiB).
    // Blocks this large are few: each costs a system call, which at their
    // sizes is nothing beside filling them.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
}
