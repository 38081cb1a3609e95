// Self-removal on Linux: a detached shell waits about four seconds, while the program ends, and then
// removes the program's file. The path travels as a positional argument, never as part of the shell text,
// so quotes, spaces or $(...) in it are only characters of a file name.
#include "../SelfRemoval.h"

#include "ProcLinks.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// $1 is the file, $2 its "device:inode" now: a file put in its place meanwhile (an update) is left alone.
const char delayedRemoval[] =
    "sleep 4; [ \"$(stat -c %d:%i -- \"$1\" 2>/dev/null)\" = \"$2\" ] && rm -f -- \"$1\"";

bool isSameFile(const QByteArray& path, const struct stat& own)
{
    struct stat st
    {
    };
    return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == own.st_dev &&
           st.st_ino == own.st_ino;
}

} // namespace

bool deleteOwnExecutable()
{
    struct stat own
    {
    };
    if (::stat("/proc/self/exe", &own) != 0)
        return false;
    QByteArray path = platform::readLink("/proc/self/exe");
    if (path.isEmpty())
        return false;
    // The kernel marks a removed or replaced file with a suffix; only a name that still leads to this very
    // file is removed (a file that merely ends in the suffix is taken as it stands).
    if (!isSameFile(path, own)) {
        if (!path.endsWith(platform::deletedExecutableSuffix))
            return false;
        path.chop(static_cast<int>(sizeof platform::deletedExecutableSuffix - 1));
        if (!isSameFile(path, own))
            return false;
    }

    // QProcess passes arguments through the locale's encoding; a name it cannot carry exactly is refused.
    const QString pathText = QFile::decodeName(path);
    if (QFile::encodeName(pathText) != path)
        return false;

    const QString identity = QStringLiteral("%1:%2")
                                 .arg(static_cast<qulonglong>(own.st_dev))
                                 .arg(static_cast<qulonglong>(own.st_ino));
    const QStringList arguments{QStringLiteral("-c"), QString::fromLatin1(delayedRemoval),
                                QStringLiteral("korvo-tuio-uninstall"), pathText, identity};
    // Started from "/" so the waiting shell holds no folder of the program's.
    return QProcess::startDetached(QStringLiteral("/bin/sh"), arguments, QStringLiteral("/"));
}
