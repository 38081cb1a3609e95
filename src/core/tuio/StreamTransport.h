// One cursor table's bundles on the TCP and WebSocket streams (TUIOStreams): a source of its own there, so
// that a client starts it from its whole state and its frames never wait for another table's.
#ifndef KORVO_TUIO_STREAMTRANSPORT_H
#define KORVO_TUIO_STREAMTRANSPORT_H

#include "tuio/Transport.h"

class TUIOStreams;

class StreamTransport final : public Transport
{
public:
    // Adds a source to streams (not owned; not on the touch road); isOpen() is false when it has no room.
    explicit StreamTransport(TUIOStreams& streams);
    // Removes the source.
    ~StreamTransport() override;
    StreamTransport(const StreamTransport&) = delete;
    StreamTransport& operator=(const StreamTransport&) = delete;

    bool isOpen() const { return source >= 0; }
    TUIOStreams& hub() const { return streams; }

    // Frames and whole states; the object keep-alive stays off the streams, where it would follow a cursor
    // bundle in one write that receivers taking one bundle per read drop.
    void send(const char* data, std::size_t size, Bundle kind, bool last) override;
    bool wantsWholeState() const override;
    // While a client is connected.
    bool active() const override;

private:
    TUIOStreams& streams;
    const int source;
    bool inSplitFrame = false; // the last frame bundle was not its frame's last
};

#endif
