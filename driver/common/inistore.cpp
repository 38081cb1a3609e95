#include "inistore.h"
#include "home.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace znkorvo {

namespace {

constexpr size_t kMaxFileSize = 16u << 20;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && (isBlank(s[e - 1]) || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool sameKey(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return i == a.size() && b[i] == '\0';
}

std::vector<std::string> splitLines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The device handle named by a section line, -1 for a section of another name, -2 when not a section line.
int sectionDevice(const std::string& rawLine)
{
    std::string line = trim(rawLine);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']')
        return -2;
    std::string name = trim(line.substr(1, line.size() - 2));
    for (char& c : name)
        c = lower(c);
    if (name == "driver")
        return 0;
    if (name.compare(0, 7, "display") != 0)
        return -1;
    std::string num = trim(name.substr(7));
    if (num.empty() || num.size() > 3)
        return -1;
    int n = 0;
    for (char c : num) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 255 ? n : -1;
}

bool parseNumber(const std::string& s, uint32_t* out)
{
    if (s.empty())
        return false;
    size_t i = 0;
    bool negative = false;
    unsigned base = 10;
    if (s[0] == '-') {
        negative = true;
        i = 1;
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= s.size())
        return false;
    uint64_t n = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f')
            d = unsigned(lower(c) - 'a' + 10);
        else
            return false;
        n = n * base + d;
        if (n > 0xFFFFFFFFull)
            return false;
    }
    if (negative) {
        if (n > 0x80000000ull)
            return false;
        *out = uint32_t(0 - uint32_t(n));
    } else {
        *out = uint32_t(n);
    }
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Parses the text after "=". False for a damaged value, which is then ignored.
bool parseValue(const std::string& raw, IniValue* value)
{
    std::string s = trim(raw);
    if (s.empty() || s[0] != '"') {
        if (parseNumber(s, &value->num)) {
            value->number = true;
        } else {
            value->number = false;
            value->text = s;
        }
        return true;
    }
    std::string text;
    size_t i = 1;
    for (;; ++i) {
        if (i >= s.size())
            return false; // no closing quote
        char c = s[i];
        if (c == '"')
            break;
        if (c != '\\') {
            text.push_back(c);
            continue;
        }
        if (++i >= s.size())
            return false;
        switch (s[i]) {
        case '\\':
            text.push_back('\\');
            break;
        case '"':
            text.push_back('"');
            break;
        case 'n':
            text.push_back('\n');
            break;
        case 'r':
            text.push_back('\r');
            break;
        case 't':
            text.push_back('\t');
            break;
        case 'x': {
            int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return false;
            text.push_back(char(hi * 16 + lo));
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    std::string rest = trim(s.substr(i + 1));
    if (!rest.empty() && rest[0] != ';' && rest[0] != '#')
        return false;
    value->number = false;
    value->text = std::move(text);
    return true;
}

std::string quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20 || u == 0x7f) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
                out += buf;
            } else {
                out.push_back(c); // UTF-8 and any other byte stay as they are
            }
        }
    }
    out += '"';
    return out;
}

// Splits "key = value"; false for lines that are not entries.
bool splitEntry(const std::string& line, std::string* key, std::string* rest)
{
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[')
        return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    *key = trim(t.substr(0, eq));
    *rest = t.substr(eq + 1);
    return !key->empty();
}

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
        if (out->size() + size_t(n) > kMaxFileSize) {
            errno = EFBIG;
            return false;
        }
        out->append(buf, size_t(n));
    }
}

bool sameVersion(const struct stat& a, const struct stat& b)
{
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
    if (fstat(fd, &st) != 0 ||
        (st.st_size < off_t(sizeof(uint64_t)) && ftruncate(fd, sizeof(uint64_t)) != 0)) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
}

} // namespace

void announceChange(const std::string& folder)
{
    if (uint64_t* counter = mapCounter(folder)) {
        __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST);
        munmap(counter, sizeof(uint64_t));
    }
}

IniData IniData::parse(const std::string& content)
{
    IniData data;
    int device = -1; // entries before the first section belong to no device
    for (const std::string& line : splitLines(content)) {
        int sec = sectionDevice(line);
        if (sec != -2) {
            device = sec;
            if (device >= 0)
                data.present_[device] = true;
            continue;
        }
        if (device < 0)
            continue;
        std::string key, rest;
        if (!splitEntry(line, &key, &rest))
            continue;
        IniValue value;
        if (!parseValue(rest, &value))
            continue;
        data.sections_[device].push_back(Entry{std::move(key), std::move(value)});
    }
    return data;
}

const IniValue* IniData::find(unsigned device, const char* key) const
{
    if (device >= 256)
        return nullptr;
    for (const Entry& e : sections_[device])
        if (sameKey(e.key, key))
            return &e.value;
    return nullptr;
}

std::vector<unsigned char> IniData::displays() const
{
    std::vector<unsigned char> out;
    for (unsigned d = 1; d < 256; ++d)
        if (present_[d])
            out.push_back(static_cast<unsigned char>(d));
    return out;
}

bool validKey(const char* key)
{
    if (!key || !*key || *key == '[' || *key == ';' || *key == '#')
        return false;
    size_t len = std::strlen(key);
    if (len > 1024 || isBlank(key[0]) || isBlank(key[len - 1]))
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x20 || c == 0x7f || c == '=')
            return false;
    }
    return true;
}

std::string formatEntry(const std::string& key, const IniValue& value)
{
    return key + " = " + (value.number ? std::to_string(value.num) : quote(value.text));
}

std::string sectionHeader(unsigned device)
{
    return device == 0 ? "[driver]" : "[display " + std::to_string(device) + "]";
}

std::string iniSetValue(const std::string& content, unsigned device, const std::string& key,
                        const IniValue& value)
{
    std::vector<std::string> lines = splitLines(content);
    const std::string entry = formatEntry(key, value);
    int current = -1;
    long lastInSection = -1; // the last entry line (or the header) of the first matching section
    bool seenSection = false, inFirst = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        int sec = sectionDevice(lines[i]);
        if (sec != -2) {
            current = sec;
            inFirst = current == int(device) && !seenSection;
            if (inFirst) {
                seenSection = true;
                lastInSection = long(i);
            }
            continue;
        }
        if (current != int(device))
            continue;
        std::string k, rest;
        if (!splitEntry(lines[i], &k, &rest))
            continue;
        IniValue ignored;
        if (sameKey(k, key.c_str()) && parseValue(rest, &ignored)) {
            lines[i] = entry;
            lastInSection = -2;
            break;
        }
        if (inFirst)
            lastInSection = long(i);
    }
    if (lastInSection >= 0) {
        lines.insert(lines.begin() + lastInSection + 1, entry);
    } else if (lastInSection == -1) {
        while (!lines.empty() && trim(lines.back()).empty())
            lines.pop_back();
        if (!lines.empty())
            lines.push_back("");
        lines.push_back(sectionHeader(device));
        lines.push_back(entry);
    }
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

std::string followLinks(const std::string& path)
{
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st = {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return target;
        std::string link(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = readlink(target.c_str(), &link[0], link.size());
        if (n <= 0 || size_t(n) >= link.size())
            return target;
        link.resize(size_t(n));
        if (link[0] == '/')
            target = link;
        else
            target = target.substr(0, target.rfind('/') + 1) + link;
    }
    return target; // a loop: the rename below then fails with ELOOP-like errors on the link itself
}

namespace {

std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string failure(const char* what, const std::string& path, int err)
{
    return std::string("cannot ") + what + " " + path + ": " + std::strerror(err);
}

// Why reading path failed with err (EFBIG: over the store's size limit).
std::string readFailure(const std::string& path, int err)
{
    if (err == EFBIG)
        return path + " is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB";
    return failure("read", path, err);
}

// Holds the store's cross-process lock of a driver home for its lifetime.
class StoreLock
{
public:
    StoreLock(const std::string& folder, std::string* why)
    {
        std::string path = folder + kIniLockFile;
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            close(fd_);
            fd_ = -1;
            errno = err;
        }
        if (fd_ < 0 && why)
            *why = failure("lock", path, errno);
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

bool isTempName(const std::string& name, const std::string& base)
{
    if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
        return false;
    for (size_t i = base.size() + 1; i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

} // namespace

bool writeFileAtomic(const std::string& path, const std::string& content, std::string* why)
{
    const std::string target = followLinks(path);
    std::string tmp = target + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = failure("create a file beside", target, errno);
        return false;
    }
    const char* step = "write";
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
        step = "replace";
    }
    if (!ok) {
        unlink(tmp.c_str());
        if (why)
            *why = failure(step, target, err);
        errno = err;
        return false;
    }
    // The rename is durable only once the folder's entry is on disk.
    int dir = open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

int removeStaleTemporaries(const std::string& path)
{
    const std::string target = followLinks(path);
    const std::string folder = folderOf(target);
    const std::string base = target.substr(folder.size());
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    const time_t now = time(nullptr);
    while (const dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (!isTempName(name, base))
            continue;
        struct stat st = {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || now - st.st_mtime < kStaleTempSeconds)
            continue; // a writer may still be at work on a young one
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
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
        if (valid_ && count == seenCount_ && now - lastCheckNs_ < kRecheckMs * 1000000)
            return;
        seenCount_ = count;
    } else {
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
        valid_ = false; // a missing file has no values; check again next time
        problem_ = err == ENOENT ? std::string() : readFailure(path_, err);
        return;
    }
    if (valid_ && sameVersion(now, st_))
        return;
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
    if (!problem_.empty()) {
        if (fd >= 0)
            close(fd);
        data_ = IniData();
        valid_ = false;
        return;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    st_ = opened;
    data_ = IniData::parse(content);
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
    if (v->number) {
        len = size_t(std::snprintf(num, sizeof num, "%u", v->num));
        text = num;
    }
    size_t cut = len < size_t(bufferSize) - 1 ? len : size_t(bufferSize) - 1;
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
    if (!v || !v->number)
        return false;
    *value = v->num;
    return true;
}

bool SettingsStore::set(const std::string& folder, unsigned device, const char* key, const IniValue& value,
                        std::string* why)
{
    if (device > 255 || !validKey(key) || folder.empty() ||
        (!value.number && value.text.find('\0') != std::string::npos)) {
        if (why)
            *why = "not a setting that can be stored";
        return false;
    }
    std::string path = folder + kIniFile;
    bool ok = false;
    {
        StoreLock lock(folder, why);
        if (lock.held()) {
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

void SettingsStore::with(const std::string& folder, const std::function<void(const IniData&)>& fn)
{
    std::lock_guard<std::mutex> lock(m_);
    refreshLocked(folder);
    fn(data_);
}

} // namespace znkorvo
