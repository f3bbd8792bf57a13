#pragma once
// Feeding the Data Stream tab in tests.

#include "scan/tab/data_stream_tab.h"
#include "scan/udp_client.h"

#include <QCoreApplication>

// Records reach the tab as the receiver hands them over: in batches (here one
// record each), through the tab's work queue, which works through them in
// slices between passes of the event loop. Each returns once the tab has
// taken the record.
inline void settle(DataStreamTab* tab)
{
    while (tab->waiting_batches() > 0)
        QCoreApplication::processEvents();
}
inline void feed(DataStreamTab* tab, const ScanFrame& frame)
{
    ScanBatch batch;
    batch.add(frame);
    tab->take_batch(batch);
    settle(tab);
}
inline void feed(DataStreamTab* tab, const StatusReport& status)
{
    ScanBatch batch;
    batch.add(status);
    tab->take_batch(batch);
    settle(tab);
}
