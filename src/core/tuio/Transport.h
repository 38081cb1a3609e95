// Where a TUIO server's encoded bundles go: UDP, or the TCP and WebSocket streams. The server encodes each
// frame once and hands every bundle to each of its transports, which take what they carry.
#ifndef KORVO_TUIO_TRANSPORT_H
#define KORVO_TUIO_TRANSPORT_H

#include <cstddef>

class Transport
{
public:
    enum class Bundle
    {
        Frame,      // a cursor bundle of a frame, or the empty one that opens or closes the stream of frames
        WholeState, // every cursor after a frame, for clients that wait for it (several: last marks the end)
        Objects     // the object profile's keep-alive: for datagram clients only
    };

    virtual ~Transport() = default;
    // Called on the touch road: allocates nothing and never blocks.
    virtual void send(const char* data, std::size_t size, Bundle kind, bool last) = 0;
    // Whether some client waits for the whole state: the server then encodes it after its next frame.
    virtual bool wantsWholeState() const { return false; }
    // Whether anybody hears what is sent now: while nobody does, frames are not encoded for it.
    virtual bool active() const { return true; }
};

#endif
