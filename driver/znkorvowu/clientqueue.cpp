#include "clientqueue.h"

#include "wire.h"

#include <cstring>

namespace znkorvo {

using znproto::Header;

namespace {

// Positions of one kind (type 1 or 4096) of one contact of one device.
uint32_t positionKey(const ZnDataEvent& e)
{
    return (e.type == ZnEventPositionAlt ? 0x10000u : 0u) | uint32_t(e.device) << 8 | e.contact;
}

} // namespace

bool isPosition(const ZnDataEvent& e)
{
    return e.type == ZnEventPosition || e.type == ZnEventPositionAlt;
}

ClientQueue::ClientQueue(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonicNs))
{
    lastProgress_ = clock_();
}

bool ClientQueue::push(std::string message)
{
    if (bytes_ + message.size() > kMaxBytes)
        return false;
    if (out_.empty())
        lastProgress_ = clock_();
    bytes_ += message.size();
    out_.push_back(std::move(message));
    return true;
}

bool ClientQueue::pushEvents(const ZnDataEvent* events, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const ZnDataEvent& e = events[i];
        if (isPosition(e) && bytes_ >= kCoalesceFromBytes) {
            // A position still waiting for this contact is replaced: a client that falls behind gets the
            // latest positions, never a longer queue. Touch-downs and lifts are never merged.
            auto it = waitingPositions_.find(positionKey(e));
            if (it != waitingPositions_.end() && it->second.message >= sentMessages_) {
                std::string& m = out_[size_t(it->second.message - sentMessages_)];
                std::memcpy(&m[it->second.offset], &e, sizeof e);
                continue;
            }
        } else if (e.type == ZnEventTouchState) {
            waitingPositions_.erase(positionKey(e));
            ZnDataEvent alt = e;
            alt.type = ZnEventPositionAlt;
            waitingPositions_.erase(positionKey(alt));
        }
        // Extend the last queued batch while it has room, else start a new one.
        if (out_.empty() || out_.back().size() < sizeof(Header) ||
            reinterpret_cast<const Header*>(out_.back().data())->op != znproto::OpEvents ||
            reinterpret_cast<const Header*>(out_.back().data())->a >= znproto::kMaxEventsPerMessage) {
            Header h{znproto::kMagic, znproto::OpEvents, 0, 0};
            if (!push(std::string(reinterpret_cast<const char*>(&h), sizeof h)))
                return false;
        }
        if (bytes_ + sizeof e > kMaxBytes)
            return false;
        std::string& m = out_.back();
        // Remembered only once the client lags: before that nothing is replaced. A position queued
        // unremembered is newer than any remembered one of its contact, which must then never take a later
        // value.
        if (isPosition(e) && bytes_ >= kCoalesceFromBytes)
            waitingPositions_[positionKey(e)] = {sentMessages_ + out_.size() - 1, m.size()};
        else if (isPosition(e) && !waitingPositions_.empty())
            waitingPositions_.erase(positionKey(e));
        m.append(reinterpret_cast<const char*>(&e), sizeof e);
        bytes_ += sizeof e;
        Header h;
        std::memcpy(&h, m.data(), sizeof h);
        ++h.a;
        std::memcpy(&m[0], &h, sizeof h);
    }
    return true;
}

bool ClientQueue::flush(const Send& send)
{
    while (!out_.empty()) {
        const std::string& m = out_.front();
        switch (send(m)) {
        case Sent::WouldBlock:
            return true;
        case Sent::Failed:
            return false;
        case Sent::All:
            break;
        }
        bytes_ -= m.size();
        out_.pop_front();
        ++sentMessages_;
        lastProgress_ = clock_();
    }
    waitingPositions_.clear(); // everything went: nothing left to replace
    return true;
}

bool ClientQueue::stalled(long long now) const
{
    return !out_.empty() && now - lastProgress_ > kStuckNs;
}

void ClientQueue::clear()
{
    out_.clear();
    bytes_ = 0;
    waitingPositions_.clear();
}

} // namespace znkorvo
