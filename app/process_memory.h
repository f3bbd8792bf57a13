#pragma once

#include <string>

// Makes the C library give every large block (the log pane's text buffer, which
// is reallocated and compacted as lines come and go) back to the system when it
// is freed. Without it the library raises its threshold for that after each
// such free and serves the next large blocks from the heap, where freed room is
// rarely handed back: a full log pane then settles tens of MB higher than it
// filled. Call once, first thing in main().
void return_large_blocks_to_the_system();

// Has the C library back large blocks with huge pages where the system offers
// them (transparent huge pages, "always" or "madvise"). A large block is fresh
// memory from the system each time (above), and filling it page by page is
// what stalls the UI thread when the full log pane compacts its text (≈ 20 MB
// at once: thousands of page faults, over 100 ms on a virtual machine); with
// huge pages it is a few faults. The library takes this setting only from the
// environment as the process starts (GLIBC_TUNABLES), so the program starts
// itself once more with it set: call first thing in main(), before any thread
// exists. Returns where that is not needed or not possible.
void back_large_blocks_with_huge_pages(char* argv[]);

// The tunable's text, added to the tunables already in `current` (null or
// empty for none); empty when `current` already names it.
#include <string>
std::string with_huge_page_tunable(const char* current);
