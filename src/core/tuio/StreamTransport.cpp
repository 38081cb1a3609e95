/*
 * Forwards bundles to the hub under the id that addSource() gave at construction; a negative id
 * means no source, and the destructor then removes nothing.
 */
#include "tuio/StreamTransport.h"

#include "TUIOStreams.h"

StreamTransport::StreamTransport(TUIOStreams& streams) : streams(streams), source(streams.addSource()) {}

StreamTransport::~StreamTransport()
{
    if (source >= 0) {
        streams.removeSource(source);
    }
}

void StreamTransport::send(const char* data, std::size_t size, Bundle kind, bool last)
{
    switch (kind) {
    case Bundle::Frame:
        // Only a frame in one bundle may be merged into the one still queued.
        streams.publish(source, data, size, TUIOStreams::Delivery::Frame, last && !inSplitFrame);
        // Updated after publishing, because the last bundle of a split frame must still see true:
        // of two bundles, both go out as not mergeable, then the flag clears.
        inSplitFrame = !last;
        break;
    case Bundle::WholeState:
        streams.publish(source, data, size, TUIOStreams::Delivery::WholeState, last);
        break;
    case Bundle::Objects:
        break;
    }
}

bool StreamTransport::wantsWholeState() const
{
    return streams.wantsWholeState(source);
}

bool StreamTransport::active() const
{
    return streams.clientCount() > 0;
}
