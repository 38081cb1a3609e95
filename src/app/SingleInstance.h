// One running program per user and driver home: two would both send every touch and fight over the
// driver's mouse emulation.
#ifndef KORVO_SINGLEINSTANCE_H
#define KORVO_SINGLEINSTANCE_H

#include <QByteArray>
#include <QLockFile>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

class SingleInstance
{
public:
    // Takes the lock of the current driver home. It lives in the driver home itself when only this user can
    // enter it, else in a folder of the user's home (from the password database) made for it with mode 0700;
    // never in a shared folder, and never where the environment points, so that every program of the user
    // and home finds the same lock. A lock left behind by a run that was killed is taken over; a lock held
    // by a running program is not.
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another program already runs for this user and driver home. True also when no private
    // folder could hold the lock (then the program runs unguarded; problem() says why).
    bool acquired() const { return ownsLock; }
    QString lockPath() const { return path; }
    QString problem() const { return why; }

    // The channel through which a later start reaches the program that holds the lock: a local socket beside
    // the lock, in the same private folder. Once listening, each request (one line) is handed to onRequest on
    // the GUI thread, and answered "ok". False when there is no lock folder or the socket cannot be made.
    bool listen(std::function<void(const QByteArray&)> onRequest);
    // Sends a one-line request to the program that holds the lock; true once it answered, within timeoutMs.
    bool ask(const QByteArray& request, int timeoutMs) const;

private:
    bool tryFolder(const QString& folder, const QString& name);

    QString channelPath() const;

    QString path;
    QString why;
    std::unique_ptr<QLocalServer> channel;
    std::unique_ptr<QLockFile> lock;
    bool ownsLock = false;
};

#endif
