#pragma once

// Makes the C library give every large block (the log pane's text buffer, which
// is reallocated and compacted as lines come and go) back to the system when it
// is freed. Without it the library raises its threshold for that after each
// such free and serves the next large blocks from the heap, where freed room is
// rarely handed back: a full log pane then settles tens of MB higher than it
// filled. Call once, first thing in main().
void return_large_blocks_to_the_system();
