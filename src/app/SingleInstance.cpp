#include "SingleInstance.h"

#include "driver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder the driver reports, as the program would connect to it; empty when it names none.
QString driverHome()
{
    char folder[4096] = {};
    if (DLL_ZnApiDefaultSettingsPath(folder, static_cast<int>(sizeof folder)) == 0)
        return QString();
    folder[sizeof folder - 1] = '\0';
    const QString home = QString::fromLocal8Bit(folder);
    const QString canonical = QDir(home).canonicalPath();
    return canonical.isEmpty() ? home : canonical;
}

// Empty when folder is a folder (not a link to one) owned by this user that nobody else may enter; else why
// not.
QString privacyProblem(const QString& folder)
{
    struct stat st
    {
    };
    if (folder.isEmpty())
        return QStringLiteral("no folder");
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
        return folder + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return folder + QStringLiteral(": not a folder");
    if (st.st_uid != ::geteuid())
        return folder + QStringLiteral(": owned by another user");
    if ((st.st_mode & 077) != 0)
        return folder +
               QStringLiteral(": mode %1, open to others").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

// The user's home as the password database names it: the environment may differ between two starts.
QString accountHome()
{
    const passwd* account = ::getpwuid(::geteuid());
    return account != nullptr && account->pw_dir != nullptr ? QFile::decodeName(account->pw_dir) : QString();
}

} // namespace

bool SingleInstance::tryFolder(const QString& folder, const QString& name)
{
    const QString problem = privacyProblem(folder);
    if (!problem.isEmpty()) {
        why += (why.isEmpty() ? QString() : QStringLiteral("; ")) + problem;
        return false;
    }
    path = QDir(folder).filePath(name);
    lock = std::make_unique<QLockFile>(path);
    // Never stale by age: a live holder keeps it however long it runs. A holder that died (its pid is gone
    // or belongs to another program now) leaves a stale lock, which tryLock removes.
    lock->setStaleLockTime(0);
    ownsLock = lock->tryLock(0);
    if (ownsLock || lock->error() == QLockFile::LockFailedError)
        return true;
    why += (why.isEmpty() ? QString() : QStringLiteral("; ")) + path + QStringLiteral(": cannot be created");
    lock.reset();
    return false;
}

SingleInstance::SingleInstance()
{
    const QString home = driverHome();
    if (tryFolder(home, QStringLiteral("korvo-tuio.lock")))
        return;
    // A driver home others may enter (or none yet): a folder of our own, one lock per driver home.
    const QString account = accountHome();
    if (!account.isEmpty()) {
        const QString folder = account + QStringLiteral("/.local/state/korvo-tuio-instances");
        QDir().mkpath(QFileInfo(folder).path());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(QFile::encodeName(home), QCryptographicHash::Sha1).toHex().left(16));
        if (tryFolder(folder, QStringLiteral("korvo-tuio-%1.lock").arg(digest)))
            return;
    }
    path.clear();
    ownsLock = true;
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::channelPath() const
{
    if (path.isEmpty())
        return QString();
    return path.left(path.lastIndexOf(QLatin1String(".lock"))) + QStringLiteral(".socket");
}

bool SingleInstance::listen(std::function<void(const QByteArray&)> onRequest)
{
    const QString name = channelPath();
    if (!ownsLock || name.isEmpty())
        return false;
    // Left behind by a run that was killed: nobody else listens there while we hold the lock.
    QLocalServer::removeServer(name);
    channel = std::make_unique<QLocalServer>();
    channel->setSocketOptions(QLocalServer::UserAccessOption);
    if (!channel->listen(name)) {
        why = name + QStringLiteral(": ") + channel->errorString();
        channel.reset();
        return false;
    }
    QLocalServer* server = channel.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, onRequest] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, onRequest] {
                if (!client->canReadLine()) {
                    if (client->bytesAvailable() > 256)
                        client->abort(); // no request of ours is that long
                    return;
                }
                const QByteArray request = client->readLine(256).trimmed();
                client->write("ok\n");
                client->disconnectFromServer();
                onRequest(request);
            });
        }
    });
    return true;
}

bool SingleInstance::ask(const QByteArray& request, int timeoutMs) const
{
    const QString name = channelPath();
    if (name.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(request + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}
