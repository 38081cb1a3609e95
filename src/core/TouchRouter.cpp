/*
 * Applies each driver sample to two targets: the server that holds the contact, or its display's
 * route for a new one, and the stream server when there is one. route() keeps the contact's touch
 * flag and last position, changes the cursors to match them, and wakes the frame worker if one
 * changed. adoptHeldContacts() replays the same stored state once the routes have changed, and
 * releaseAllContacts() clears the touch flags. Angles given to setRotation() count for later
 * positions; those already stored are not turned again.
 */
#include "TouchRouter.h"

#include "FrameWake.h"
#include "PointTransform.h"

TouchRouter::TouchRouter(TUIOServerRegistry& servers, FrameWake& frameWake)
    : servers(servers), frameWake(frameWake)
{
}

void TouchRouter::route(const ZnDataEvent& event, double sampleMs)
{
    const unsigned char device = event.device;
    // Creates the entry on a display's first event, so rotations() and adoptHeldContacts() know
    // the display from then on.
    ZnDeviceState& state = deviceStates[device];
    const std::int32_t contact = event.contact;
    auto touching = state.touching.find(contact);
    // A contact seen for the first time counts as up, so its first down is a change and a lift
    // before it is none.
    if (touching == state.touching.end()) {
        touching = state.touching.insert(contact, false);
    }

    // A contact's moves and lift go to the server that holds its cursor; only a new cursor takes the route
    // decided when the settings were applied.
    TUIOServer* server = nullptr;
    // Set only where server is not null; the owner choice and the sendFrame() call below rely on
    // that.
    bool operated = false;
    switch (event.type) {
    case ZnEventTouchState: {
        const bool down = event.touchState != 0;
        // A repeated state is no change: a second down in a row adds no second cursor to the
        // destination server.
        if (down == touching.value()) {
            break;
        }
        touching.value() = down;
        if (down) {
            server = servers.serverForDevice(device);
            if (server != nullptr) {
                // The down uses the last stored position, or (0, 0) when none has arrived for this
                // contact yet.
                const QPair<double, double>& position = state.positions[contact];
                server->addCursor(device, contact, position.first, position.second, sampleMs);
                operated = true;
            }
        } else if ((server = servers.serverOfContact(device, contact)) != nullptr) {
            server->removeCursor(device, contact);
            operated = true;
        }
        break;
    }
    case ZnEventPosition:
    case ZnEventPositionAlt: {
        double x = 0.0;
        double y = 0.0;
        ZnTransformPoint(event.x, event.y, state.rotatedCalibration, state.rotation, &x, &y);
        // Stored even while the contact is up, because the down that follows starts its cursor
        // here.
        state.positions[contact] = qMakePair(x, y);
        if (!touching.value()) {
            break;
        }
        if ((server = servers.serverOfContact(device, contact)) != nullptr) {
            server->moveCursor(device, contact, x, y, sampleMs);
            operated = true;
        } else if ((server = servers.serverForDevice(device)) != nullptr) {
            // Down while no server took it (held when the program started): it starts here.
            server->addCursor(device, contact, x, y, sampleMs);
            operated = true;
        }
        break;
    }
    default:
        break;
    }

    // The streams hold every display's touches in one table, whatever the destinations.
    TUIOServer* streams = servers.streamServer();
    bool streamed = false;
    // A position of a contact that is up is skipped, while a touch state always gets through so
    // that a lift can end the stream cursor.
    if (streams != nullptr && (event.type == ZnEventTouchState || touching.value())) {
        const bool held = streams->hasCursor(device, contact);
        const QPair<double, double>& position = state.positions[contact];
        if (touching.value() && !held) {
            // The stream cursor is given the session of the destination server's cursor, so this
            // block must run after the switch has added that one. Without an owner it gets 0.
            const TUIOServer* owner = operated ? server : servers.serverOfContact(device, contact);
            streams->addCursor(device, contact, position.first, position.second, sampleMs,
                               owner != nullptr ? owner->sessionOf(device, contact) : 0);
            streamed = true;
        } else if (touching.value() && event.type != ZnEventTouchState) {
            // A touch state for a contact already held brings no new position, so only position
            // events move the cursor.
            streams->moveCursor(device, contact, position.first, position.second, sampleMs);
            streamed = true;
        } else if (!touching.value() && held) {
            streams->removeCursor(device, contact);
            streamed = true;
        }
    }

    if (operated || streamed) {
        // An idle frame worker sleeps until the next keep-alive: this frame is due at its next tick.
        frameWake.notify();
        if (driverRate) {
            if (operated) {
                server->sendFrame();
            }
            if (streamed) {
                streams->sendFrame();
            }
        }
    }
}

void TouchRouter::setRotation(const Rotation& rotation)
{
    // Creates the state if needed, so a display can have its rotations before its first touch.
    ZnDeviceState& state = deviceStates[rotation.device];
    state.rotation = rotation.rotation;
    state.rotatedCalibration = rotation.calibration;
}

std::vector<TouchRouter::Rotation> TouchRouter::rotations() const
{
    std::vector<Rotation> known;
    for (auto it = deviceStates.cbegin(); it != deviceStates.cend(); ++it) {
        known.push_back(Rotation{it.key(), it.value().rotation, it.value().rotatedCalibration});
    }
    return known;
}

// Needed after the routes change. If a contact is held by server A and its display now routes to
// B, it is removed from A, added to B at its last position, and keeps any stream cursor it has. If
// the display has no route now, only the removal happens. This calls neither notify() nor
// sendFrame() itself.
void TouchRouter::adoptHeldContacts()
{
    TUIOServer* streams = servers.streamServer();
    for (auto device = deviceStates.cbegin(); device != deviceStates.cend(); ++device) {
        TUIOServer* server = servers.serverForDevice(device.key());
        const QMap<std::int32_t, bool>& touching = device.value().touching;
        for (auto contact = touching.cbegin(); contact != touching.cend(); ++contact) {
            if (!contact.value()) {
                continue;
            }
            // value() reads without inserting and gives (0, 0) for a contact that has no stored
            // position.
            const QPair<double, double> position = device.value().positions.value(contact.key());
            TUIOServer* owner = servers.serverOfContact(device.key(), contact.key());
            if (owner != nullptr && owner != server) {
                // Its display sends elsewhere now (its own destination, or none): the cursor ends where it
                // was, as a lift does, and starts on the new wire.
                owner->removeCursor(device.key(), contact.key());
                owner = nullptr;
            }
            if (server != nullptr && owner == nullptr) {
                server->addCursor(device.key(), contact.key(), position.first, position.second);
            }
            if (streams != nullptr && !streams->hasCursor(device.key(), contact.key())) {
                // Looked up again because the steps above may have moved the contact to another
                // server.
                const TUIOServer* owner = servers.serverOfContact(device.key(), contact.key());
                streams->addCursor(device.key(), contact.key(), position.first, position.second,
                                   TUIOServer::arrivalTime,
                                   owner != nullptr ? owner->sessionOf(device.key(), contact.key()) : 0);
            }
        }
    }
}

// Positions and rotations stay stored. A finger still resting on the display gets no cursor from
// further positions; it needs a new down event, since its flag is now up.
void TouchRouter::releaseAllContacts()
{
    for (auto device = deviceStates.begin(); device != deviceStates.end(); ++device) {
        QMap<std::int32_t, bool>& touching = device.value().touching;
        for (auto contact = touching.begin(); contact != touching.end(); ++contact) {
            if (contact.value()) {
                contact.value() = false;
                servers.releaseCursor(device.key(), contact.key());
            }
        }
    }
}
