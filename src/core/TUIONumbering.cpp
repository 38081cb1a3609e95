#include "TUIONumbering.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

struct Stored
{
    std::uint64_t frame = 1;
    std::uint64_t session = 1;
};

// The file's reservations; a missing or damaged file reads as a first run.
Stored readStored(int fd)
{
    Stored stored;
    char text[128] = {};
    const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
    if (length > 0) {
        std::uint64_t frame = 0;
        std::uint64_t session = 0;
        if (std::sscanf(text, "frame %" SCNu64 " session %" SCNu64, &frame, &session) == 2 && frame > 0 &&
            session > 0) {
            stored.frame = frame;
            stored.session = session;
        }
    }
    return stored;
}

void writeStored(int fd, const Stored& stored)
{
    char text[128];
    const int length = std::snprintf(text, sizeof text, "frame %" PRIu64 "\nsession %" PRIu64 "\n",
                                     stored.frame, stored.session);
    // In place, under the lock: another run holding the lock never sees a half-replaced file. A kill cannot
    // cut a write of a few bytes in two.
    if (::pwrite(fd, text, static_cast<std::size_t>(length), 0) != length || ::ftruncate(fd, length) != 0) {
        std::fputs("TUIO numbering: could not write the state file\n", stderr);
    }
}

} // namespace

TUIONumbering::TUIONumbering(QString stateFile) : path(std::move(stateFile))
{
    reserve(true);
}

TUIONumbering& TUIONumbering::process()
{
    static TUIONumbering numbering(defaultStateFile());
    return numbering;
}

QString TUIONumbering::defaultStateFile()
{
    QString folder = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(folder)) {
        folder = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return folder + QStringLiteral("/korvo-tuio/numbering");
}

std::int32_t TUIONumbering::wireNumber(std::uint64_t count)
{
    return static_cast<std::int32_t>((count - 1) % static_cast<std::uint64_t>(lastNumber) + 1);
}

std::int32_t TUIONumbering::take(Sequence& sequence)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t count = sequence.next++;
    if (sequence.reservedEnd != unlimited && sequence.next + blockSize / 2 > sequence.reservedEnd) {
        wantsReservation.store(true, std::memory_order_relaxed);
    }
    return wireNumber(count);
}

std::int32_t TUIONumbering::nextFrame()
{
    return take(frames);
}

std::int32_t TUIONumbering::nextSession()
{
    return take(sessions);
}

void TUIONumbering::reserveAhead()
{
    if (wantsReservation.load(std::memory_order_relaxed)) {
        reserve(false);
    }
}

void TUIONumbering::restart()
{
    reserve(true);
}

void TUIONumbering::continueFrom(std::uint64_t frame, std::uint64_t session)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.next = std::max<std::uint64_t>(frame, 1);
        sessions.next = std::max<std::uint64_t>(session, 1);
    }
    reserve(false);
}

void TUIONumbering::reserve(bool fresh)
{
    std::lock_guard<std::mutex> fileLock(fileMutex);
    int fd = -1;
    Stored stored;
    if (!path.isEmpty()) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fputs("TUIO numbering: could not open the state file\n", stderr);
        } else {
            // Other runs of the program (other instances) reserve through the same file.
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            stored = readStored(fd);
        }
    }

    Stored reserved;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto extend = [fresh, fd](Sequence& sequence, std::uint64_t storedNext) {
            if (fresh) {
                sequence.next = storedNext;
                sequence.reservedEnd = storedNext;
            } else if (storedNext > sequence.reservedEnd) {
                // Another run took numbers past ours: go on above them.
                sequence.next = std::max(sequence.next, storedNext);
            }
            if (fd < 0) {
                sequence.reservedEnd = unlimited;
                return sequence.reservedEnd;
            }
            const std::uint64_t end =
                sequence.reservedEnd == unlimited ? sequence.next : sequence.reservedEnd;
            sequence.reservedEnd = std::max({storedNext, end, sequence.next}) + blockSize;
            return sequence.reservedEnd;
        };
        reserved.frame = extend(frames, stored.frame);
        reserved.session = extend(sessions, stored.session);
        wantsReservation.store(false, std::memory_order_relaxed);
    }

    if (fd >= 0) {
        writeStored(fd, reserved);
        ::close(fd);
    }
}
