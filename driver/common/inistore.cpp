/*
 * Serves settings from a cached parse of the ini file and writes changes back under a lock shared
 * between processes. Each read takes the mutex and calls refreshLocked, which reloads when the
 * file's identity, size or times differ. A counter in shared memory, raised by writers after the
 * file is replaced, lets most checks end without a system call on the file. Writers read, edit and
 * replace the file while holding StoreLock, so that two of them cannot lose each other's change.
 * Folder names must end in "/", since file names are appended directly.
 */
#include "inistore.h"
#include "home.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace znkorvo {

namespace {

constexpr size_t kMaxFileSize = 16u << 20;

bool readAll(int fd, std::string* out)
{
    out->clear();
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        // The limit is enforced while reading as well, because the file can grow after its size
        // was checked.
        if (out->size() + size_t(n) > kMaxFileSize) {
            errno = EFBIG;
            return false;
        }
        out->append(buf, size_t(n));
    }
}

bool sameVersion(const struct stat& a, const struct stat& b)
{
    // The change time is compared too: it also moves when a program sets the modification time
    // back after a write of equal size.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

constexpr const char* kCounterFile = "znkorvo.ini.gen";

long long coarseNowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts); // served by the vDSO: no system call
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

uint64_t* mapCounter(const std::string& folder)
{
    int fd = open((folder + kCounterFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st = {};
    // The file is extended only when too short, which keeps an existing count. Without the
    // extension, touching the mapping of an empty file would raise SIGBUS.
    if (fstat(fd, &st) != 0 ||
        (st.st_size < off_t(sizeof(uint64_t)) && ftruncate(fd, sizeof(uint64_t)) != 0)) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so nothing but munmap is owed later.
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
}

std::string readFailure(const std::string& path, int err)
{
    if (err == EFBIG)
        return path + " is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB";
    return ioFailure("read", path, err);
}

// Holds the store's cross-process lock of a driver home for its lifetime.
class StoreLock
{
public:
    StoreLock(const std::string& folder, std::string* why)
    {
        // The lock sits on a file of its own because the ini file is replaced by rename: a lock on
        // the old inode would not stop a writer that opens the new one.
        std::string path = folder + kIniLockFile;
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // An interrupted wait is retried. Any other error sets fd_ to -1, which ends the loop, and
        // errno is saved across close for the message below.
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            close(fd_);
            fd_ = -1;
            errno = err;
        }
        if (fd_ < 0 && why)
            *why = ioFailure("lock", path, errno);
    }
    ~StoreLock()
    {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace

// Call this after the new file is in place; a reader that saw the count earlier could reload the
// old content and take it for current. If the counter cannot be mapped, readers still find the
// change by their timed check.
void announceChange(const std::string& folder)
{
    if (uint64_t* counter = mapCounter(folder)) {
        __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST);
        munmap(counter, sizeof(uint64_t));
    }
}

std::string fileProblem(const std::string& folder)
{
    const std::string path = folder + kIniFile;
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : readFailure(path, errno);
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    if (size_t(st.st_size) > kMaxFileSize)
        return readFailure(path, EFBIG);
    // Without O_NONBLOCK, opening a FIFO put at this path after the stat would wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return readFailure(path, errno);
    close(fd);
    return {};
}

SettingsStore::~SettingsStore()
{
    if (fd_ >= 0)
        close(fd_);
    if (counter_)
        munmap(counter_, sizeof(uint64_t));
}

void SettingsStore::mapCounterLocked()
{
    if (counter_)
        munmap(counter_, sizeof(uint64_t));
    // Only an existing home gets a counter file; a missing one is tried again on the next check.
    struct stat st = {};
    counter_ = stat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? mapCounter(folder_) : nullptr;
}

// Brings the cache up to date for folder; the caller holds m_. One folder is cached at a time, so
// switching between two reloads at each switch.
void SettingsStore::refreshLocked(const std::string& folder)
{
    if (folder != folder_) { // compared first: building the path would allocate on every read
        folder_ = folder;
        path_ = folder + kIniFile;
        valid_ = false;
        mapCounterLocked();
    }
    long long now = coarseNowNs();
    if (counter_) {
        // The counter is read before the file, so a write that lands in between is seen next time.
        uint64_t count = __atomic_load_n(counter_, __ATOMIC_ACQUIRE);
        // The count alone is not enough: an editor that does not raise the counter is noticed by
        // the stat that follows once kRecheckMs has passed.
        if (valid_ && count == seenCount_ && now - lastCheckNs_ < kRecheckMs * 1000000)
            return;
        seenCount_ = count;
    } else {
        // With no counter the file is checked on this call anyway, and a home created meanwhile
        // gets its counter for the next one.
        mapCounterLocked();
    }
    lastCheckNs_ = now;
    refreshFileLocked();
}

void SettingsStore::refreshFileLocked()
{
    struct stat now = {};
    if (stat(path_.c_str(), &now) != 0) {
        int err = errno;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        data_ = IniData();
        ++loads_;
        valid_ = false; // a missing file has no values; check again next time
        problem_ = err == ENOENT ? std::string() : readFailure(path_, err);
        return;
    }
    if (valid_ && sameVersion(now, st_))
        return;
    // O_NONBLOCK keeps a FIFO at this path from blocking the open while m_ is held; the type is
    // checked just below.
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    std::string content;
    struct stat opened
    {
    };
    if (fd < 0 || fstat(fd, &opened) != 0)
        problem_ = readFailure(path_, errno);
    else if (!S_ISREG(opened.st_mode))
        problem_ = path_ + " is not a regular file";
    else if (size_t(opened.st_size) > kMaxFileSize)
        problem_ = readFailure(path_, EFBIG);
    else if (!readAll(fd, &content))
        problem_ = readFailure(path_, errno);
    else
        problem_.clear();
    // The old values are dropped rather than served, and valid_ stays false so that the next call
    // tries again.
    if (!problem_.empty()) {
        if (fd >= 0)
            close(fd);
        data_ = IniData();
        ++loads_;
        valid_ = false;
        return;
    }
    if (fd_ >= 0)
        close(fd_);
    // The descriptor is kept open after reading: while it is held, the inode number cannot be
    // reused for a replacement, which sameVersion relies on.
    fd_ = fd;
    // The fstat result is stored, not the earlier stat: the path may have been replaced in
    // between, and this one describes the file actually read. It was taken before reading, so a
    // later write shows up as a different version.
    st_ = opened;
    data_ = IniData::parse(content);
    ++loads_;
    valid_ = true;
}

bool SettingsStore::getText(const std::string& folder, unsigned device, const char* key, char* buffer,
                            int bufferSize)
{
    if (!buffer || bufferSize <= 0)
        return false;
    buffer[0] = '\0';
    if (!key || folder.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_);
    refreshLocked(folder);
    const IniValue* v = data_.find(device, key);
    if (!v)
        return false;
    char num[16];
    const char* text = v->text.c_str();
    size_t len = v->text.size();
    if (v->number && v->text.empty()) {
        len = size_t(std::snprintf(num, sizeof num, "%u", v->num));
        text = num;
    }
    size_t cut = len < size_t(bufferSize) - 1 ? len : size_t(bufferSize) - 1;
    // With bufferSize 2 and a text of the bytes C3 A9, cut starts at 1, finds the continuation
    // byte A9 and drops to 0, so the caller gets an empty string and true.
    if (cut < len)
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut; // never split a UTF-8 sequence
    std::memcpy(buffer, text, cut);
    buffer[cut] = '\0';
    return true;
}

bool SettingsStore::getNumber(const std::string& folder, unsigned device, const char* key, uint32_t* value)
{
    if (!key || !value || folder.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_);
    refreshLocked(folder);
    const IniValue* v = data_.find(device, key);
    // Text that is not a number counts as absent here, though getText would return it.
    if (!v || !v->number)
        return false;
    *value = v->num;
    return true;
}

bool SettingsStore::set(const std::string& folder, unsigned device, const char* key, const IniValue& value,
                        std::string* why)
{
    // A zero byte is refused because parseValue rejects its escape, so the entry could not be read
    // back.
    if (device > 255 || !validKey(key) || folder.empty() ||
        (!value.number && value.text.find('\0') != std::string::npos)) {
        if (why)
            *why = "not a setting that can be stored";
        return false;
    }
    std::string path = folder + kIniFile;
    bool ok = false;
    {
        // The block releases the file lock before m_ is taken, so readers in this process do not
        // wait on another process's write.
        StoreLock lock(folder, why);
        if (lock.held()) {
            // Done under the lock, as its contract asks, so another store's write in progress is
            // not disturbed.
            removeStaleTemporaries(path);
            std::string content;
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat st = {};
            if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                if (why)
                    *why = path + " is not a regular file";
                close(fd);
            } else if (fd >= 0) {
                ok = readAll(fd, &content);
                if (!ok && why)
                    *why = readFailure(path, errno);
                close(fd);
            } else if (errno == ENOENT) {
                // A missing file counts as empty content, and iniSetValue then builds the first
                // section.
                ok = true;
            } else if (why) {
                *why = readFailure(path, errno);
            }
            // A file that exists but cannot be read is left alone rather than replaced by one setting.
            ok = ok && writeFileAtomic(path, iniSetValue(content, device, key, value), why);
            if (ok)
                announceChange(folder);
        }
    }
    std::lock_guard<std::mutex> lock(m_);
    // Forces the next read to check the file even if the counter could not be raised.
    valid_ = false;
    return ok;
}

bool SettingsStore::createIfMissing(const std::string& folder, const std::string& content, bool* created,
                                    std::string* why)
{
    *created = false;
    std::string path = folder + kIniFile;
    StoreLock lock(folder, why);
    if (!lock.held())
        return false;
    removeStaleTemporaries(path);
    struct stat st = {};
    // Tested under the lock, so of two processes starting together one creates the file and the
    // other returns true with *created false.
    if (stat(path.c_str(), &st) == 0)
        return true;
    if (errno != ENOENT) {
        if (why)
            *why = readFailure(path, errno);
        return false;
    }
    if (!writeFileAtomic(path, content, why))
        return false;
    announceChange(folder);
    *created = true;
    return true;
}

std::string SettingsStore::problem(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(m_);
    refreshLocked(folder);
    return problem_;
}

uint64_t SettingsStore::version(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(m_);
    refreshLocked(folder);
    // Counts loads, not edits: it also rises at each check that finds the file missing or
    // unreadable, so a new number does not prove new content.
    return loads_;
}

void SettingsStore::with(const std::string& folder, const std::function<void(const IniData&)>& fn)
{
    std::lock_guard<std::mutex> lock(m_);
    refreshLocked(folder);
    // Runs with m_ held, so fn must not call back into this store, which would deadlock, nor keep
    // the reference: a later refresh replaces the data.
    fn(data_);
}

} // namespace znkorvo
