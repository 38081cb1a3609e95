// The settings store "znkorvo.ini": the file's document (inidocument.h) written through an atomic file
// (atomicfile.h), shared by the processes of a driver home under a lock, cached, with a change counter. The
// file holds the driver-wide settings in [driver] and one [display N] section per display device (N = the
// device handle, 1 to 255).
//
//   [driver]
//   tuio host = "127.0.0.1"      ; text: double quotes, escapes \\ \" \n \r \t \xHH
//   tuio port = 3333             ; number: decimal (or -N, or 0xHEX), 32 bits
//
// An unquoted value that is not a number is text as written (trimmed). Keys match without regard to ASCII
// case. Lines that do not parse are ignored, so a damaged file never hides the rest of it.
#ifndef ZNKORVO_INISTORE_H
#define ZNKORVO_INISTORE_H

#include "atomicfile.h"
#include "inidocument.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace znkorvo {

// Bumps the shared change counter of the driver home (folder ends in "/"), telling every reader that
// "znkorvo.ini" changed. Whoever replaces the file outside a SettingsStore calls it after the rename.
void announceChange(const std::string& folder);

// Why the settings file of a driver home (folder ends in "/") cannot be used, or empty when it can or does
// not exist: "cannot read PATH: ERROR", "PATH is not a regular file", "PATH is larger than 16 MiB".
std::string fileProblem(const std::string& folder);

// Cached, thread-safe access to "znkorvo.ini" in a driver home. Every write through a SettingsStore (the
// library, the helper, the control tool, the test fixture) bumps a change counter shared through a small
// mapped file ("znkorvo.ini.gen"), so a read of an unchanged file needs no system call and a change made by
// any of them is seen by the next read in every process. Edits by other programs (a text editor) are noticed
// by a stat() made at most kRecheckMs after the previous one.
class SettingsStore
{
public:
    // How long an edit made without a SettingsStore may go unnoticed.
    static constexpr long long kRecheckMs = 20;

    SettingsStore() = default;
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;
    ~SettingsStore();

    // folder ends in "/". Text reads of a number give it as the file writes it ("-1" stays "-1"). The text is cut to bufferSize - 1
    // bytes at a UTF-8 character boundary; the buffer is always NUL-terminated. False (and an empty buffer)
    // when absent.
    bool getText(const std::string& folder, unsigned device, const char* key, char* buffer, int bufferSize);
    // False when absent or stored as text.
    bool getNumber(const std::string& folder, unsigned device, const char* key, uint32_t* value);
    // Writes under an exclusive lock of the home, so concurrent writers in several processes lose nothing.
    // A file that exists but cannot be read is never overwritten. On failure *why (when given) says why.
    bool set(const std::string& folder, unsigned device, const char* key, const IniValue& value,
             std::string* why = nullptr);
    // Writes content as the file when none exists (a dangling symlink gets its target), under the store's
    // lock, and removes stale temporary files. *created tells whether it wrote. False (with *why) on failure.
    bool createIfMissing(const std::string& folder, const std::string& content, bool* created,
                         std::string* why);
    // Why the current file cannot be used (see fileProblem), or empty. Refreshed like a read.
    std::string problem(const std::string& folder);
    // Changes whenever the content is read anew, so a caller can skip work on an unchanged file. Refreshed
    // like a read.
    uint64_t version(const std::string& folder);
    // Runs fn with the current content under the store's lock (fn must not call back into the store).
    void with(const std::string& folder, const std::function<void(const IniData&)>& fn);

private:
    void refreshLocked(const std::string& folder); // m_ held
    void mapCounterLocked();                       // m_ held
    void refreshFileLocked();                      // m_ held

    std::mutex m_;
    std::string folder_, path_;
    uint64_t* counter_ = nullptr; // the shared change counter of folder_, or nullptr
    uint64_t seenCount_ = 0;
    long long lastCheckNs_ = 0;
    int fd_ = -1; // the cached version stays open, so its inode number cannot be reused by a new version
    struct stat st_
    {
    };
    bool valid_ = false;
    IniData data_;
    uint64_t loads_ = 0;  // content versions read
    std::string problem_; // why the file that exists cannot be read, or empty
};

} // namespace znkorvo

#endif
