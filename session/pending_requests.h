#pragma once
// The requests sent over the command link that have had no answer yet, oldest
// first. A reply answers the oldest unanswered request of its own code; a
// NACK or ERROR, which names no code, answers the oldest unanswered request of
// any code. A frame that answers nothing (a duplicate, a frame the device
// sends of its own accord) answers nothing here and consumes nothing.
//
// No clock: a request waits until it is answered, withdrawn by the one who
// sent it, or the link it went out on closes (clear()).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

struct PendingRequest {
    uint64_t id = 0;  // unique for the life of the registry, never 0
    int cmd = 0;
};

class PendingRequests {
public:
    // More unanswered requests than this (a device that ignores a command
    // sent again and again): the oldest is forgotten, so memory stays bounded.
    static constexpr size_t MAX_PENDING = 4096;

    // Registers a request that went out; returns its id.
    uint64_t add(int cmd);
    // The request a reply with code `reply_cmd` answers, taken off the list;
    // nothing when it answers none.
    std::optional<PendingRequest> answer(int reply_cmd);
    // The sender no longer waits for this one (it gave up on it).
    void withdraw(uint64_t id);
    void clear() { list_.clear(); }

    bool waiting(int cmd) const;
    bool contains(uint64_t id) const;
    size_t size() const { return list_.size(); }

private:
    std::deque<PendingRequest> list_;
    uint64_t next_id_ = 1;
};
