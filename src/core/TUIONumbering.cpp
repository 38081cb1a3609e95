#include "TUIONumbering.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

struct Stored
{
    std::uint64_t frame = 1;
    std::uint64_t session = 1;
};

std::string errorText(int error)
{
    return std::strerror(error);
}

// One "<key> <number>\n" line at text; advances text past it. The number must be decimal digits only and
// within the wire numbers (1 to 2^31 - 1): anything else was not written by a run of ours.
bool parseLine(const char*& text, const char* key, std::uint64_t* value, std::string* problem)
{
    const std::size_t keyLength = std::strlen(key);
    if (std::strncmp(text, key, keyLength) != 0 || text[keyLength] != ' ') {
        *problem = std::string("no \"") + key + "\" line where one belongs";
        return false;
    }
    const char* digits = text + keyLength + 1;
    const char* end = digits;
    std::uint64_t number = 0;
    while (*end >= '0' && *end <= '9' && number <= static_cast<std::uint64_t>(TUIONumbering::lastNumber)) {
        number = number * 10 + static_cast<std::uint64_t>(*end - '0');
        ++end;
    }
    const char* lineEnd = std::strchr(digits, '\n');
    if (lineEnd == nullptr) {
        lineEnd = digits + std::strlen(digits);
    }
    if (end == digits || end != lineEnd || number < 1 ||
        number > static_cast<std::uint64_t>(TUIONumbering::lastNumber)) {
        std::string shown(digits, std::min<std::size_t>(static_cast<std::size_t>(lineEnd - digits), 24));
        for (char& ch : shown) {
            if (ch < ' ' || ch > '~') {
                ch = '?'; // the log line stays one line of text
            }
        }
        *problem = std::string(key) + " \"" + shown + "\" is not a whole number from 1 to 2147483647";
        return false;
    }
    *value = number;
    text = *lineEnd == '\n' ? lineEnd + 1 : lineEnd;
    return true;
}

// The file's reservations; false with the reason when it holds anything else.
bool readStored(int fd, Stored* stored, std::string* problem)
{
    char text[128];
    const ssize_t length = ::pread(fd, text, sizeof text, 0);
    if (length < 0) {
        *problem = "cannot be read (" + errorText(errno) + ")";
        return false;
    }
    return TUIONumbering::parseState(text, static_cast<std::size_t>(length), &stored->frame, &stored->session,
                                     problem);
}

// 0 when written, else errno.
int writeStored(int fd, const Stored& stored)
{
    char text[128];
    const int length =
        std::snprintf(text, sizeof text, "frame %" PRId32 "\nsession %" PRId32 "\n",
                      TUIONumbering::wireNumber(stored.frame), TUIONumbering::wireNumber(stored.session));
    // In place, under the lock: another run holding the lock never sees a half-replaced file. A kill cannot
    // cut a write of a few bytes in two.
    const ssize_t written = ::pwrite(fd, text, static_cast<std::size_t>(length), 0);
    if (written != length) {
        return written < 0 ? errno : EIO;
    }
    return ::ftruncate(fd, length) == 0 ? 0 : errno;
}

// The count whose wire number is wire, nearest to reference (counts go past the wire numbers' limit in a long
// run; the file holds wire numbers). 1 when that count would lie before the first.
std::uint64_t nearCount(std::uint64_t wire, std::uint64_t reference)
{
    constexpr std::int64_t span = TUIONumbering::lastNumber;
    std::int64_t delta =
        (static_cast<std::int64_t>(wire) - TUIONumbering::wireNumber(reference)) % span; // (-span, span)
    if (delta > span / 2) {
        delta -= span;
    } else if (delta <= -span / 2) {
        delta += span;
    }
    const std::int64_t count = static_cast<std::int64_t>(reference) + delta;
    return count < 1 ? 1 : static_cast<std::uint64_t>(count);
}

// The state file opened for reading and, when it can be, writing; -1 with the reason when it cannot be read.
// created tells that there was none (a first run). Only a regular file is used: a FIFO or a device would
// block or lie.
int openStateFile(const QString& path, bool* writable, bool* created, std::string* problem)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray name = QFile::encodeName(path);
    *writable = true;
    *created = false;
    int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0600);
        *created = fd >= 0;
        if (fd < 0 && errno == EEXIST) { // another run made it just now
            fd = ::open(name.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        }
    }
    if (fd < 0) {
        const int writeError = errno;
        *writable = false;
        if (writeError == EACCES || writeError == EPERM || writeError == EROFS) {
            fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        }
        if (fd < 0) {
            *problem = "cannot be opened (" + errorText(writeError) + ")";
            return -1;
        }
        *problem = "cannot be written (" + errorText(writeError) + ")";
    }
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *problem = "is not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool TUIONumbering::parseState(const char* data, std::size_t length, std::uint64_t* frame, std::uint64_t* session,
                               std::string* problem)
{
    char text[128] = {};
    if (length == 0) {
        *problem = "is empty";
        return false;
    }
    if (length >= sizeof text || std::memchr(data, '\0', length) != nullptr) {
        *problem = "is not a numbering file";
        return false;
    }
    std::memcpy(text, data, length);
    Stored read;
    const char* at = text;
    if (!parseLine(at, "frame", &read.frame, problem) || !parseLine(at, "session", &read.session, problem)) {
        return false;
    }
    if (*at != '\0') {
        *problem = "has more than its two lines";
        return false;
    }
    *frame = read.frame;
    *session = read.session;
    return true;
}

TUIONumbering::TUIONumbering(QString stateFile) : path(std::move(stateFile))
{
    reserve(true);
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

std::int32_t TUIONumbering::clockNumber()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A thousand a second outruns the numbers a run takes (60 frames a second per destination), and comes
    // round again after 24 days.
    const std::uint64_t ms =
        static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    return wireNumber(ms + 1);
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

void TUIONumbering::report(const std::string& problem)
{
    // Once per problem and run: reservations come again every half block.
    if (problem != reported) {
        std::fputs(("TUIO numbering: " + problem + "\n").c_str(), stderr);
        reported = problem;
    }
}

void TUIONumbering::reserve(bool fresh)
{
    std::lock_guard<std::mutex> fileLock(fileMutex);
    int fd = -1;
    bool writable = false;
    bool known = path.isEmpty(); // without a file every run starts at 1
    Stored stored;
    std::string problem;
    if (!path.isEmpty()) {
        bool created = false;
        fd = openStateFile(path, &writable, &created, &problem);
        if (fd >= 0) {
            // Other runs of the program (other instances) reserve through the same file.
            while (::flock(fd, writable ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
            std::string content;
            known = readStored(fd, &stored, &content) || created;
            if (!known) {
                problem = problem.empty() ? content : problem + " and " + content;
            }
            if (!writable) {
                ::close(fd);
                fd = -1;
            }
        }
    }

    Stored reserved;
    Stored first;
    std::int32_t clockStart = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!known && fresh) {
            clockStart = clockNumber();
            stored.frame = stored.session = static_cast<std::uint64_t>(clockStart);
        } else if (fresh && !writable && !path.isEmpty()) {
            // A file that can only be read: above it, and above the clock, so that runs that cannot keep
            // their numbers still differ.
            stored.frame = std::max<std::uint64_t>(stored.frame, static_cast<std::uint64_t>(clockNumber()));
            stored.session =
                std::max<std::uint64_t>(stored.session, static_cast<std::uint64_t>(clockNumber()));
        }
        const auto extend = [fresh, fd, known](Sequence& sequence, std::uint64_t storedNext) {
            if (fresh) {
                sequence.next = storedNext;
                sequence.reservedEnd = storedNext;
            } else if (known && sequence.reservedEnd != unlimited) {
                // Another run took numbers past ours: go on above them.
                storedNext = nearCount(storedNext, sequence.reservedEnd);
                if (storedNext > sequence.reservedEnd) {
                    sequence.next = std::max(sequence.next, storedNext);
                }
            } else {
                storedNext = sequence.next;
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
        first = {frames.next, sessions.next};
        wantsReservation.store(false, std::memory_order_relaxed);
    }

    if (fd >= 0) {
        const int error = writeStored(fd, reserved);
        ::close(fd);
        if (error != 0) {
            problem = (problem.empty() ? std::string() : problem + " and ") + "cannot be written (" +
                      errorText(error) + ")";
        } else if (!problem.empty()) {
            problem += "; replaced";
        }
    }
    if (!problem.empty()) {
        std::string outcome;
        if (clockStart != 0) {
            outcome = "; numbers start from the clock at " + std::to_string(clockStart);
        } else if (fresh) {
            outcome = "; numbers start above it at frame " + std::to_string(wireNumber(first.frame)) +
                      ", session " + std::to_string(wireNumber(first.session));
        }
        if (fd < 0) {
            outcome += outcome.empty() ? "; numbers are not kept" : " and are not kept";
        }
        report(QFile::encodeName(path).toStdString() + ": " + problem + outcome);
    }
}
