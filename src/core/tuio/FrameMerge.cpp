/*
 * Merges two encoded cursor bundles by splicing bytes. parse() walks a bundle once and records
 * where its messages lie, which ids they set and which ids its alive list names; the message bytes
 * stay in the caller's memory. merge() parses both, decides which vanished cursors stay listed,
 * rewrites the alive list only if there are some, and copies the pieces into out. Both inputs must
 * outlive the call, and neither may lie in out, which is cleared and refilled before the older
 * sets are copied.
 */
#include "tuio/FrameMerge.h"

#include "tuio/CursorTable.h"

#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr char cursorProfile[] = "/tuio/2Dcur";
constexpr char tuio2Frame[] = "/tuio2/frm";
constexpr char tuio2Pointer[] = "/tuio2/ptr";
constexpr char tuio2Alive[] = "/tuio2/alv";

bool contains(const std::vector<std::int32_t>& ids, std::int32_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

FrameMerger::FrameMerger()
{
    // Room for every contact number the driver hands out, so that merging does not allocate.
    for (Frame* frame : {&olderFrame, &newerFrame}) {
        frame->elements.reserve(260);
        frame->sets.reserve(256);
        frame->alive.reserve(256);
    }
    aliveMessage.resize(4 + 16 + 16 + 4 * 256 + 256);
    out.reserve(4096);
}

// What merge() could not splice with certainty makes this return false: a nested bundle, an
// unknown address or command, a mix of both protocols, a second alive list. The frame is then
// partly filled and not to be used.
bool FrameMerger::parse(const char* data, std::size_t size, Frame& frame)
{
    frame.elements.clear();
    frame.sets.clear();
    frame.alive.clear();
    frame.tuio2 = false;
    bool sawAlive = false;
    bool sawHead = false;
    try {
        const osc::ReceivedPacket packet(data, size);
        if (!packet.IsBundle()) {
            return false;
        }
        const osc::ReceivedBundle bundle(packet);
        for (auto it = bundle.ElementsBegin(); it != bundle.ElementsEnd(); ++it) {
            if (!it->IsMessage()) {
                return false;
            }
            const osc::ReceivedMessage message(*it);
            Element element;
            // Contents() points just past the element's size prefix; stepping back four bytes lets
            // merge() copy prefix and message as one piece.
            element.at = it->Contents() - osc::OSC_SIZEOF_INT32;
            element.size = static_cast<std::size_t>(it->Size()) + osc::OSC_SIZEOF_INT32;
            const char* address = message.AddressPattern();
            auto arg = message.ArgumentsBegin();
            bool isAlive = false;
            const bool hasArgument = arg != message.ArgumentsEnd();
            if (std::strcmp(address, cursorProfile) == 0 && !frame.tuio2 && hasArgument && arg->IsString()) {
                const char* command = arg->AsString();
                ++arg;
                if (std::strcmp(command, "set") == 0) {
                    if (arg == message.ArgumentsEnd()) {
                        return false;
                    }
                    element.id = arg->AsInt32();
                    frame.sets.push_back(element);
                } else if (std::strcmp(command, "alive") == 0) {
                    isAlive = true;
                } else if (std::strcmp(command, "fseq") == 0) {
                    // fseq -1 opens or closes a stream of frames: a bundle of its own.
                    if (arg == message.ArgumentsEnd() || arg->AsInt32() <= 0) {
                        return false;
                    }
                } else if (std::strcmp(command, "source") != 0) {
                    return false;
                }
                sawHead = true;
            } else if (std::strcmp(address, tuio2Frame) == 0 && frame.elements.empty()) {
                frame.tuio2 = sawHead = true;
            } else if (std::strcmp(address, tuio2Pointer) == 0 && frame.tuio2 && hasArgument) {
                element.id = arg->AsInt32();
                frame.sets.push_back(element);
            } else if (std::strcmp(address, tuio2Alive) == 0 && frame.tuio2) {
                isAlive = true;
            } else {
                return false;
            }
            if (isAlive) {
                if (sawAlive) {
                    return false;
                }
                sawAlive = true;
                for (; arg != message.ArgumentsEnd(); ++arg) {
                    frame.alive.push_back(arg->AsInt32());
                }
                frame.aliveElement = frame.elements.size();
            }
            frame.elements.push_back(element);
        }
    } catch (const osc::Exception&) {
        // oscpack throws on a malformed packet or an argument of another type, such as AsInt32()
        // on a float; either just means no merge.
        return false;
    }
    // A frame ends with its frame number (TUIO 1.1) or its alive list (TUIO 2.0).
    return sawHead && sawAlive && frame.elements.size() >= 2 &&
           (frame.tuio2 ? frame.aliveElement == frame.elements.size() - 1
                        : frame.aliveElement < frame.elements.size() - 1);
}

bool FrameMerger::merge(const char* older, std::size_t olderSize, const KeptList& keptBefore,
                        const char* newer, std::size_t newerSize, KeptList& kept)
{
    if (!parse(older, olderSize, olderFrame) || !parse(newer, newerSize, newerFrame) ||
        olderFrame.tuio2 != newerFrame.tuio2) {
        return false;
    }
    const auto setInNewer = [this](std::int32_t id) {
        return std::any_of(newerFrame.sets.begin(), newerFrame.sets.end(),
                           [id](const Element& set) { return set.id == id; });
    };
    const auto keptIn = [](const KeptList& list, std::int32_t id) {
        return std::find_if(list.begin(), list.end(), [id](const Kept& entry) { return entry.id == id; });
    };
    // keptBefore is still read below, so the caller must pass a different list as kept.
    kept.clear();
    for (const Element& set : olderFrame.sets) {
        if (setInNewer(set.id) || contains(newerFrame.alive, set.id) || !contains(olderFrame.alive, set.id)) {
            continue;
        }
        // Gone by the newer frame. The frame that removed it is followed by aliveRepeats more; once as many
        // were merged in, none may be left to remove it from the client.
        const auto before = keptIn(keptBefore, set.id);
        // A cursor first found gone starts at 0; if that merged bundle is merged again with its
        // kept list, it becomes 1, and so on until the count reaches aliveRepeats and the id is
        // dropped.
        const int merges = before == keptBefore.end() ? 0 : before->merges + 1;
        if (merges < CursorTable::aliveRepeats) {
            kept.push_back(Kept{set.id, merges});
        }
    }
    // An older set goes out only if its id is still listed in the result: the newer frame's own
    // set wins, and one for an id that is neither alive nor kept is dropped.
    const auto carried = [&](std::int32_t id) {
        return !setInNewer(id) && (contains(newerFrame.alive, id) || keptIn(kept, id) != kept.end());
    };

    // The alive list with the kept ids, written whole when any were kept.
    std::size_t aliveSize = 0;
    if (!kept.empty()) {
        // Eight bytes an id cover its four-byte argument and its type tag; 64 cover prefix,
        // address, command and padding. Ten alive ids and two kept give 160, where the TUIO 1.1
        // message with its prefix takes 88.
        const std::size_t room = 64 + 8 * (newerFrame.alive.size() + kept.size());
        if (aliveMessage.size() < room) {
            aliveMessage.resize(room);
        }
        osc::OutboundPacketStream message(aliveMessage.data() + 4, aliveMessage.size() - 4);
        message << osc::BeginMessage(newerFrame.tuio2 ? tuio2Alive : cursorProfile);
        if (!newerFrame.tuio2) {
            message << "alive";
        }
        for (const std::int32_t id : newerFrame.alive) {
            message << static_cast<osc::int32>(id);
        }
        for (const Kept& entry : kept) {
            message << static_cast<osc::int32>(entry.id);
        }
        message << osc::EndMessage;
        const std::uint32_t length = static_cast<std::uint32_t>(message.Size());
        // OSC wants the size big-endian: 84 becomes 0, 0, 0, 84.
        const unsigned char prefix[4] = {
            static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        std::memcpy(aliveMessage.data(), prefix, 4);
        aliveSize = 4 + message.Size();
    }

    // The newer bundle's head and time tag, its messages, the older sets before its closing message.
    out.clear();
    // Sixteen bytes: eight for "#bundle" with its terminator and eight for the time tag.
    out.insert(out.end(), newer, newer + 16);
    const std::size_t closing = newerFrame.elements.size() - 1;
    for (std::size_t index = 0; index < newerFrame.elements.size(); ++index) {
        // Older: alive 1 2, set 1, set 2, fseq 7; newer: alive 1, set 1, fseq 8. With 2 kept, out
        // becomes alive 1 2, the newer set 1, the older set 2, fseq 8. In TUIO 2.0 the closing
        // message is the alive list itself, so the sets still precede it.
        if (index == closing) {
            for (const Element& set : olderFrame.sets) {
                if (carried(set.id)) {
                    out.insert(out.end(), set.at, set.at + set.size);
                }
            }
        }
        const Element& element = newerFrame.elements[index];
        if (index == newerFrame.aliveElement && aliveSize > 0) {
            out.insert(out.end(), aliveMessage.data(), aliveMessage.data() + aliveSize);
        } else {
            out.insert(out.end(), element.at, element.at + element.size);
        }
    }
    return true;
}
