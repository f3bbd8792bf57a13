#pragma once
// What a benchmark of the real window does first, before its QApplication:
// the tool's own memory setting, the offscreen platform unless another one is
// asked for, and stdout flushed line by line so progress shows as it comes.

#include "app/process_memory.h"

#include <QtGlobal>

#include <cstdio>

inline void prepare_window_benchmark(char* argv[])
{
    back_large_blocks_with_huge_pages(argv);  // as the tool does at its start
    return_large_blocks_to_the_system();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}
