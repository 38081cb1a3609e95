/*
 * Replaces a file's whole content by writing a temporary beside it and renaming that over the
 * target, so a reader opening the path finds either the old content or the new. Symbolic links are
 * resolved first, which keeps the link in place and changes the file it leads to. A process that
 * dies before the rename leaves its temporary behind; the cleanup function resolves the path the
 * same way and recognises such leftovers by the name pattern both sides share. Changing that
 * pattern in one place only would strand them.
 */
#include "atomicfile.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace znkorvo {

std::string ioFailure(const char* what, const std::string& path, int err)
{
    return std::string("cannot ") + what + " " + path + ": " + std::strerror(err);
}

std::string followLinks(const std::string& path)
{
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st = {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return target;
        // The extra byte reveals truncation: a result that fills the buffer means the link grew
        // after lstat. Some file systems report size 0 for a link, hence the fallback of 255.
        std::string link(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = readlink(target.c_str(), &link[0], link.size());
        if (n <= 0 || size_t(n) >= link.size())
            return target;
        link.resize(size_t(n));
        // A relative link counts from the folder holding it: /etc/a pointing to b/c gives
        // /etc/b/c.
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

// The store's own temporaries: ".NAME.store-temp.XXXXXX". Hidden, and marked so that no file a user names
// (NAME.backup, NAME.123456) is ever taken for one.
constexpr const char* kTempMarker = ".store-temp.";
constexpr size_t kTempRandomLength = 6;

std::string tempPrefix(const std::string& base)
{
    return "." + base + kTempMarker;
}

bool isTempName(const std::string& name, const std::string& base)
{
    const std::string prefix = tempPrefix(base);
    // For base "a" the prefix has 14 characters, so only names of exactly 20 pass.
    if (name.size() != prefix.size() + kTempRandomLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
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
    const std::string folder = folderOf(target);
    std::string tmp = folder + tempPrefix(target.substr(folder.size())) + "XXXXXX";
    // A rewrite keeps the file's permissions; a new file is its writer's only.
    struct stat existing = {};
    const mode_t mode =
        stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? existing.st_mode & 0777 : 0600;
    // mkostemp fills in the X's within tmp itself, so the later rename and unlink use the real
    // name.
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = ioFailure("create a file beside", target, errno);
        return false;
    }
    // Also reported when fchmod, fsync or close fails.
    const char* step = "write";
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so the message would otherwise show a stale one.
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    // Data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    ok = ok && fsync(fd) == 0;
    // Saved now because close and unlink may overwrite errno; the first failure is the one
    // reported.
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
            *why = ioFailure(step, target, err);
        errno = err;
        return false;
    }
    // The rename is durable only once the folder's entry is on disk.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        // Counts only files really removed; one that another process deleted first is skipped.
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
}

} // namespace znkorvo
