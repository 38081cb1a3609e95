// What a TUIO 1.1 (or 2.0 pointer) client makes of the datagrams it receives: cursors added, moved and
// removed, per sender, and frames it would drop as late. Fed one datagram at a time; no sockets here.
#ifndef KORVO_TOOLS_TUIOMONITOR_H
#define KORVO_TOOLS_TUIOMONITOR_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace osc {
class ReceivedMessage;
class ReceivedBundle;
} // namespace osc

struct TuioMonitorEvent
{
    enum class Kind
    {
        Added,     // a set message for a new session id, committed by its frame
        Moved,     // a set message with a changed position, velocity or acceleration
        Removed,   // a session id that left the alive list
        Late,      // a frame a client drops: fseq behind the newest one (newestFseq)
        Reset,     // a frame with fseq -1: a server announcing itself or saying goodbye
        Frame,     // every committed /tuio/2Dcur frame (only with reportFrames)
        Malformed, // a datagram or message that does not decode (detail says why)
    };
    Kind kind = Kind::Frame;
    std::string sender;
    std::int32_t fseq = 0;
    std::int32_t sessionId = 0;
    float x = 0, y = 0, xSpeed = 0, ySpeed = 0, accel = 0;
    std::int32_t newestFseq = 0;
    std::size_t aliveCount = 0;
    std::string detail; // Malformed: why; Late: the profile address
};

// One line, without the line end, e.g. "127.0.0.1:50000 fseq 12 move session 3 x 0.5 y 0.25 vx ...".
std::string formatEvent(const TuioMonitorEvent& event);

class TuioMonitor
{
public:
    explicit TuioMonitor(bool reportFrames = false) : reportFrames(reportFrames) {}

    // Decodes one datagram from sender ("address:port") and returns what a client would see, in order.
    std::vector<TuioMonitorEvent> feed(const char* data, std::size_t size, const std::string& sender);

    // Live cursors of a sender as a client holds them.
    std::size_t cursorCount(const std::string& sender) const;

    struct Cursor
    {
        float x = 0, y = 0, xSpeed = 0, ySpeed = 0, accel = 0;
    };

private:
    struct Profile
    {
        std::vector<std::int32_t> alive;
        bool aliveSeen = false;
        std::vector<std::pair<std::int32_t, Cursor>> sets;
    };
    struct Sender
    {
        std::int32_t currentFrame = 0;
        std::map<std::int32_t, Cursor> cursors;
        Profile cursorFrame;
        Profile objectFrame;
        std::int32_t tuio2Frame = 0; // the frame id of the last /tuio2/frm
    };

    void handleBundle(const osc::ReceivedBundle& bundle, const std::string& senderName,
                      std::vector<TuioMonitorEvent>& out);
    void handleMessage(const osc::ReceivedMessage& message, const std::string& senderName,
                       std::vector<TuioMonitorEvent>& out);
    // TUIO 2.0: /tuio2/frm opens a frame, /tuio2/ptr adds a pointer to it, /tuio2/alv commits it. False when
    // the message is not one of these.
    bool handleTuio2(const osc::ReceivedMessage& message, const std::string& senderName,
                     std::vector<TuioMonitorEvent>& out);
    bool acceptFrame(Sender& sender, std::int32_t fseq, const std::string& senderName, const char* profile,
                     std::vector<TuioMonitorEvent>& out);
    void commitCursorFrame(Sender& sender, std::int32_t fseq, const std::string& senderName,
                           std::vector<TuioMonitorEvent>& out);

    bool reportFrames;
    std::map<std::string, Sender> senders;
};

#endif
