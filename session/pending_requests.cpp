/*
 * Matches replies to sent requests by searching a queue kept in sending order, so that the first
 * hit is the oldest. Ids only count up, also across clear(), so an old id does not name a newer
 * request.
 */
#include "session/pending_requests.h"

#include "link/tcp_command.h"

#include <algorithm>

uint64_t PendingRequests::add(int cmd)
{
    if (list_.size() >= MAX_PENDING)
        list_.pop_front();
    const uint64_t id = next_id_++;
    list_.push_back({id, cmd});
    return id;
}

std::optional<PendingRequest> PendingRequests::answer(int reply_cmd)
{
    const bool refusal = reply_cmd == TcpCommand::NACK || reply_cmd == TcpCommand::ERROR;
    // With 1:A, 2:B, 3:A pending, a reply B takes 2, a NACK then takes 1, and a reply A takes 3.
    const auto it = refusal ? list_.begin()
                            : std::find_if(list_.begin(), list_.end(),
                                           [reply_cmd](const PendingRequest& r) { return r.cmd == reply_cmd; });
    if (it == list_.end())
        return std::nullopt;
    // Copied out first, since erase() invalidates `it`.
    const PendingRequest r = *it;
    list_.erase(it);
    return r;
}

void PendingRequests::withdraw(uint64_t id)
{
    // An id already answered or pushed out is ignored.
    const auto it = std::find_if(list_.begin(), list_.end(), [id](const PendingRequest& r) { return r.id == id; });
    if (it != list_.end())
        list_.erase(it);
}

bool PendingRequests::waiting(int cmd) const
{
    return std::any_of(list_.begin(), list_.end(), [cmd](const PendingRequest& r) { return r.cmd == cmd; });
}

bool PendingRequests::contains(uint64_t id) const
{
    return std::any_of(list_.begin(), list_.end(), [id](const PendingRequest& r) { return r.id == id; });
}
