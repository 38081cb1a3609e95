// A TUIO 1.1 cursor client that behaves like the common ones (the reference C++ client, the JavaScript
// clients): it drops late frames and builds its cursors from alive and set messages only.
//
//   tuiotest::Client client;
//   client.pump(receiver, 200);              // feeds every datagram until the line is quiet for 200 ms
//   client.cursors();                         // live cursors by session id
//   client.events();                          // adds, updates and removes so far, in order
//
// A set message updates a known cursor when any of its five values differs from the cursor's; an added
// cursor starts without motion, whatever its first set says (as in the reference client).
//
// Late-frame rule, one frame counter per client: a bundle whose fseq is above 0, below the last frame seen
// and at most 100 below it is dropped whole; fseq 0 or less is never dropped and does not move the counter.
#ifndef KORVO_TESTS_TUIO_TEST_CLIENT_H
#define KORVO_TESTS_TUIO_TEST_CLIENT_H

#include "OscTestSupport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tuiotest {

struct Event
{
    enum Kind
    {
        Added,
        Updated,
        Removed
    };
    Kind kind = Added;
    std::int32_t sessionId = 0;
    float x = 0, y = 0;
    std::int32_t fseq = 0;
    float xSpeed = 0, ySpeed = 0, accel = 0; // of the set message behind the event
};

class Client
{
public:
    // Applies one cursor bundle (other profiles are ignored). False when the bundle was dropped as late.
    bool feed(const osctest::OscBundle& bundle);
    // Decodes and feeds every datagram that arrives until none came for quietMs. Returns the number fed.
    int pump(osctest::UdpReceiver& receiver, int quietMs);
    // Feeds datagrams until accept() holds or timeoutMs passed; true when it held.
    bool pumpUntil(osctest::UdpReceiver& receiver, const std::function<bool(const Client&)>& accept,
                   int timeoutMs = 10000);

    const std::map<std::int32_t, osctest::TuioSet>& cursors() const { return live; }
    const std::vector<Event>& events() const { return log; }
    // How many events of kind there were for sessionId (any session when sessionId is -1).
    int count(Event::Kind kind, std::int32_t sessionId = -1) const;
    int droppedFrames() const { return dropped; }
    // Cursor bundles with fseq -1: a server announced itself or stopped.
    int announcements() const { return resets; }
    std::int32_t lastFrame() const { return currentFrame; }
    // The events as text, one per line, for failure messages.
    std::string describe() const;

private:
    std::map<std::int32_t, osctest::TuioSet> live;
    std::vector<Event> log;
    std::int32_t currentFrame = 0;
    int dropped = 0;
    int resets = 0;
};

} // namespace tuiotest

#endif
