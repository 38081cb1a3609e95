// Frame numbers and session ids that only go forward.
//
// TUIO clients drop a bundle whose frame number is a little below the last one they saw, and take a session
// id they already know for the same cursor. So every server of the process draws its numbers from one
// sequence, and a new run of the program continues above the previous one: each run reserves blocks of
// numbers in a small state file and starts past the last reservation, which holds even when the previous run
// was killed. Before the signed 32-bit limit the numbers start again from 1 (clients accept a jump of more
// than 100 backwards as a new start).
#ifndef KORVO_TUIONUMBERING_H
#define KORVO_TUIONUMBERING_H

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class TUIONumbering
{
public:
    // The highest number handed out; the one after it is 1.
    static constexpr std::int32_t lastNumber = 2147483647;
    // Numbers reserved in the state file at a time, per sequence.
    static constexpr std::uint64_t blockSize = 65536;

    // A sequence kept in stateFile (an empty path: nothing is kept, every sequence starts at 1).
    explicit TUIONumbering(QString stateFile = QString());
    TUIONumbering(const TUIONumbering&) = delete;
    TUIONumbering& operator=(const TUIONumbering&) = delete;

    // The program's state file: "korvo-tuio/numbering" of the user's state folder ($XDG_STATE_HOME, else
    // ~/.local/state). The constructor reads and reserves (file I/O): korvoMain creates the program's
    // numbering before any lock exists.
    static QString defaultStateFile();

    // The next frame number / session id. Never blocks on I/O; cheap enough for every frame.
    std::int32_t nextFrame();
    std::int32_t nextSession();

    // Reserves the next blocks in the state file when a sequence has used half of its reservation. File I/O:
    // call it outside driverLock (the frame worker does after each tick).
    void reserveAhead();

    // The state file's text, "frame N\nsession M\n" with each number from 1 to lastNumber; false, with the
    // reason, for anything else. At most 127 bytes.
    static bool parseState(const char* text, std::size_t length, std::uint64_t* frame, std::uint64_t* session,
                           std::string* problem);

    // A count of the unwrapped sequence as the number that goes on the wire.
    static std::int32_t wireNumber(std::uint64_t count);
    // Where a run starts that has no usable state file: the wall clock's milliseconds as a wire number, so
    // that it is above the numbers of a recent run with high probability.
    static std::int32_t clockNumber();

private:
    struct Sequence
    {
        std::uint64_t next = 1;        // unwrapped: counts from 1 for ever
        std::uint64_t reservedEnd = 1; // first count not reserved by this run
    };

    std::int32_t take(Sequence& sequence);
    void reserve(bool fresh);
    void report(const std::string& problem);

    const QString path;
    std::mutex mutex;     // guards the sequences (taken under driverLock, never the other way round)
    std::mutex fileMutex; // one reservation at a time
    Sequence frames;
    Sequence sessions;
    std::atomic<bool> wantsReservation{false};
    std::string reported; // the state file's last problem that was logged (under fileMutex)
};

#endif
