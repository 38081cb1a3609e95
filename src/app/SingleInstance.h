// One running program per user and driver home: two would both send every touch and fight over the
// driver's mouse emulation.
#ifndef KORVO_SINGLEINSTANCE_H
#define KORVO_SINGLEINSTANCE_H

#include <QLockFile>
#include <QString>

#include <memory>

class SingleInstance
{
public:
    // Takes the lock of the current driver home in the user's runtime folder. A lock left behind by a run
    // that was killed is taken over; a lock held by a running program is not.
    SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another program already runs for this user and driver home.
    bool acquired() const { return ownsLock; }
    QString lockPath() const { return path; }

    // The lock file's path for a driver home, in the given runtime folder.
    static QString lockPathFor(const QString& runtimeFolder, const QString& driverHome);

private:
    QString path;
    std::unique_ptr<QLockFile> lock;
    bool ownsLock = false;
};

#endif
