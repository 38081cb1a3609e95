// Folds two cursor frames of one source into one bundle, for a stream client whose older frame is still
// queued when the newer one comes: it then gets one write instead of two back to back, which a receiver that
// reads late takes in one read (and common receivers drop such a read whole).
//
// The merged frame is the newer one (its time tag, frame number, source and alive list) with the set
// messages of the older one that the newer does not replace. A cursor the older frame set and the newer one
// no longer lists (a tap within both frames) stays listed, so that the client sees it: the cursor table lists
// the alive list again in the aliveRepeats frames after a change, and the cursor is kept only while one of
// them is still to come to remove it. Not thread-safe: one merger per queue, used under its lock.
#ifndef KORVO_TUIO_FRAMEMERGE_H
#define KORVO_TUIO_FRAMEMERGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

class FrameMerger
{
public:
    FrameMerger();

    // A cursor listed although gone, and how many frames were merged in since the one that removed it.
    struct Kept
    {
        std::int32_t id = 0;
        int merges = 0;
    };
    using KeptList = std::vector<Kept>;

    // Merges newer into older. keptBefore: what older keeps listed (its own merge result). On success,
    // merged() holds the bundle and kept what it keeps listed; false (kept unspecified) when either is not a
    // single TUIO 1.1 /tuio/2Dcur or TUIO 2.0 pointer frame, is a TUIO 1.1 bundle of fseq -1 (which opens or
    // closes a stream of frames), or they differ in protocol: they are then sent as they are. Allocates only
    // while its scratch buffers grow to the largest frame.
    bool merge(const char* older, std::size_t olderSize, const KeptList& keptBefore, const char* newer,
               std::size_t newerSize, KeptList& kept);
    const std::vector<char>& merged() const { return out; }

private:
    struct Element
    {
        const char* at = nullptr; // the size prefix
        std::size_t size = 0;     // with its prefix
        std::int32_t id = 0;      // of a set message
    };
    struct Frame
    {
        bool tuio2 = false;
        std::vector<Element> elements; // in order
        std::vector<Element> sets;
        std::vector<std::int32_t> alive;
        std::size_t aliveElement = 0;
    };
    static bool parse(const char* data, std::size_t size, Frame& frame);

    Frame olderFrame;
    Frame newerFrame;
    std::vector<char> aliveMessage;
    std::vector<char> out;
};

#endif
