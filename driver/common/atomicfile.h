// Replacing a file so that readers see the old or the new version, never a part: temporaries named so that
// only this code makes them, the file's mode kept, file and folder synced.
#ifndef ZNKORVO_ATOMICFILE_H
#define ZNKORVO_ATOMICFILE_H

#include <string>

namespace znkorvo {

// Replaces the file at path atomically: a temporary file ".NAME.store-temp.XXXXXX" beside it (a name only the
// store makes), fsync, rename, fsync of the folder. The file keeps its permission bits; a new one gets 0600.
// A symlink at path is followed, so its target is replaced and the link stays. False on failure, with the
// reason (path and error) in *why when given.
bool writeFileAtomic(const std::string& path, const std::string& content, std::string* why = nullptr);

// The file a path names once every symlink on its last component is followed (it need not exist).
std::string followLinks(const std::string& path);

// Removes the temporary files that killed writers of path (after links) left beside it: regular files of this
// user named ".NAME.store-temp.XXXXXX" (six letters or digits) whose last change is older than
// kStaleTempSeconds. No other file is ever removed. The caller holds the store's lock. The number removed.
constexpr int kStaleTempSeconds = 5;
int removeStaleTemporaries(const std::string& path);

// "cannot WHAT PATH: the system's text for err".
std::string ioFailure(const char* what, const std::string& path, int err);

} // namespace znkorvo

#endif
