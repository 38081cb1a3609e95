#include "../Uninstall.h"

#include "ProcLinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <unistd.h>

namespace {

QString fromNative(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

std::string toNative(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace

std::string packageOwning(const std::string& path)
{
    QProcess query;
    query.start(QStringLiteral("dpkg-query"), {QStringLiteral("--search"), fromNative(path)});
    if (!query.waitForFinished(10000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        return std::string();
    // "korvo-tuio: /usr/bin/korvo-tuio" (or "a, b: path" when several packages share it)
    const QString line =
        QString::fromLocal8Bit(query.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
    const int colon = line.indexOf(QStringLiteral(": "));
    return colon > 0 ? line.left(colon).toStdString() : std::string();
}

UninstallPlan uninstallPlan()
{
    UninstallPlan plan;
    QByteArray own = platform::readLink("/proc/self/exe");
    if (own.endsWith(platform::deletedExecutableSuffix))
        return plan; // removed already: nothing of ours is left to find beside it
    plan.executable = own.toStdString();
    if (plan.executable.empty())
        return plan;
    plan.package = packageOwning(plan.executable);
    if (!plan.package.empty())
        return plan;

    QStringList candidates;
    const QFileInfo exe(QFile::decodeName(own));
    if (exe.dir().dirName() == QLatin1String("bin")) {
        QDir prefix = exe.dir();
        prefix.cdUp();
        const QString root = prefix.absolutePath();
        candidates << root + QStringLiteral("/share/applications/korvo-tuio.desktop")
                   << root + QStringLiteral("/share/icons/hicolor/32x32/apps/korvo-tuio.png")
                   << (root == QLatin1String("/usr") ? QStringLiteral("/etc")
                                                     : root + QStringLiteral("/etc")) +
                          QStringLiteral("/xdg/autostart/korvo-tuio.desktop");
    }
    candidates << QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                      QStringLiteral("/autostart/korvo-tuio.desktop");
    for (const QString& candidate : qAsConst(candidates)) {
        if (QFileInfo::exists(candidate))
            plan.entries.push_back(toNative(candidate));
    }
    return plan;
}

std::vector<std::string> unremovableFiles(const std::vector<std::string>& files)
{
    std::vector<std::string> blocked;
    for (const std::string& file : files) {
        const QByteArray folder = QFile::encodeName(QFileInfo(fromNative(file)).absolutePath());
        if (::access(folder.constData(), W_OK | X_OK) != 0)
            blocked.push_back(file);
    }
    return blocked;
}

std::vector<std::string> removeFiles(const std::vector<std::string>& files)
{
    std::vector<std::string> failed;
    for (const std::string& file : files) {
        if (::unlink(file.c_str()) != 0)
            failed.push_back(file);
    }
    return failed;
}
