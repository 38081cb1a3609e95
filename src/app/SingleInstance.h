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
    // Takes the lock of the current driver home. It lives in the driver home itself when only this user can
    // enter it, else in a folder of the user's home (from the password database) made for it with mode 0700;
    // never in a shared folder, and never where the environment points, so that every program of the user
    // and home finds the same lock. A lock left behind by a run that was killed is taken over; a lock held
    // by a running program is not.
    SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another program already runs for this user and driver home. True also when no private
    // folder could hold the lock (then the program runs unguarded; problem() says why).
    bool acquired() const { return ownsLock; }
    QString lockPath() const { return path; }
    QString problem() const { return why; }

private:
    bool tryFolder(const QString& folder, const QString& name);

    QString path;
    QString why;
    std::unique_ptr<QLockFile> lock;
    bool ownsLock = false;
};

#endif
