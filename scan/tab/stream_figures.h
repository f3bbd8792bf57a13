#pragma once
// The counters of the Data Stream tab's receiver row: scans and points
// received, the rates, frames lost and datagrams dropped. Only labels: the
// tab shows what its StreamStatistics and receiver say.

#include "scan/stream_statistics.h"

#include <cstdint>

class FlowLayout;
class QLabel;

class StreamFigures {
public:
    // Adds each counter with its caption to `row`.
    explicit StreamFigures(FlowLayout* row);

    void show_totals(uint64_t frames, uint64_t points);
    void show_rates(const StreamStatistics::Rates& rates);
    void show_losses(uint64_t lost, uint64_t datagrams_dropped, uint64_t ui_dropped);
    // Both totals back to 0.
    void zero_totals();
    // The rates back to 0 (the stream stopped).
    void zero_rates();
    // The rates and losses back to 0.
    void zero_live();

private:
    QLabel* frame_count_ = nullptr;
    QLabel* point_count_ = nullptr;
    QLabel* frame_rate_ = nullptr;
    QLabel* point_rate_ = nullptr;
    QLabel* frames_lost_ = nullptr;
    QLabel* datagrams_dropped_ = nullptr;
    QLabel* ui_dropped_ = nullptr;
};
