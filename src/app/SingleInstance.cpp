#include "SingleInstance.h"

#include "driver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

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

} // namespace

QString SingleInstance::lockPathFor(const QString& runtimeFolder, const QString& driverHome)
{
    // The runtime folder belongs to the user; the uid keeps users apart where it is shared (/tmp).
    const QByteArray key =
        QByteArray::number(static_cast<qulonglong>(::getuid())) + '\0' + QFile::encodeName(driverHome);
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(16));
    return QDir(runtimeFolder).filePath(QStringLiteral("korvo-tuio-%1.lock").arg(digest));
}

SingleInstance::SingleInstance()
{
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    path = lockPathFor(runtime, driverHome());
    lock = std::make_unique<QLockFile>(path);
    // Never stale by age: a live holder keeps it however long it runs. A holder that died (its pid is gone
    // or belongs to another program now) leaves a stale lock, which tryLock removes.
    lock->setStaleLockTime(0);
    ownsLock = lock->tryLock(0);
}
