#pragma once
// Gaps in the scan stream's sequence numbers: frames lost on the way.

#include <cstdint>

// Every frame of either format carries a 16-bit sequence number, counted up by
// one per frame (the device numbers scans and status frames from one counter),
// and wrapping from 65535 to 0. A gap in it means frames were lost on the way.
// A device that restarts begins again from wherever its counter starts, which
// must not look like the loss of up to 65 535 frames, so:
//
//   step = (next - previous) mod 65536
//   step 1                       nothing lost (65535 -> 0 is a plain wrap)
//   step 0                       a repeated number: nothing lost
//   2 .. SEQUENCE_MAX_GAP + 1    step - 1 frames lost
//   anything else                a restart: a jump backward, or forward by
//                                more than SEQUENCE_MAX_GAP frames; nothing
//                                counted as lost, the count goes on from there
//
// A longer real outage therefore counts as a restart (and shows in the
// socket's own drop count when it happened in the receive queue).
constexpr uint32_t SEQUENCE_MAX_GAP = 1000;

struct SequenceStep {
    uint32_t lost = 0;     // frames missing between the two numbers
    bool restart = false;  // the numbering started afresh
};

SequenceStep sequence_step(uint16_t previous, uint16_t next);

// Follows one stream's sequence numbers and adds up the frames lost.
struct SequenceTracker {
    bool started = false;
    uint16_t last = 0;
    uint64_t lost = 0;
    uint64_t restarts = 0;

    void add(uint16_t sequence)
    {
        if (started) {
            const SequenceStep s = sequence_step(last, sequence);
            lost += s.lost;
            restarts += s.restart ? 1 : 0;
        }
        started = true;
        last = sequence;
    }
    void reset() { *this = SequenceTracker(); }
};
