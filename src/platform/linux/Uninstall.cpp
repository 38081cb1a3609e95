/*
 * Works out what an installation of the program consists of and takes it away. The path of the
 * executable leads to a plan with one of three outcomes: the package that owns it, the build
 * folder it lies in, or lists of the files and folders found on disk. The steps that act on the
 * plan have an order: the user unit is stopped while its file still exists, because the paths are
 * compared through the file system; then the files are unlinked; and only then can the folders go,
 * since rmdir takes empty ones only. The executable is named in the plan but kept out of its
 * entries.
 */
#include "../Uninstall.h"

#include "ProcLinks.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>

#include <unistd.h>

namespace {

// The plan holds paths as the bytes that system calls take, while Qt's file classes want QString;
// toNative is the way back.
QString fromNative(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

std::string toNative(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Looked for under the prefix and, for a prefix not named usr, also in /etc/udev/rules.d.
const char* const udevRule = "70-znkorvo-touchscreen.rules";

// Where the build tree puts the program: a CMake build folder holds its cache one level up.
bool inBuildTree(const QDir& programFolder, QString* buildFolder)
{
    // cdUp changes the object it is called on, so it works on a copy. A program in /w/build/src is
    // looked up by /w/build/CMakeCache.txt.
    QDir up = programFolder;
    if (!up.cdUp() || !QFileInfo::exists(up.absoluteFilePath(QStringLiteral("CMakeCache.txt"))))
        return false;
    *buildFolder = up.canonicalPath();
    return true;
}

// Every file below folder, links included (never followed).
QStringList filesBelow(const QString& folder)
{
    QStringList files;
    // Hidden and System bring in dot files, sockets and dangling links; one left behind would keep
    // its folder from being empty for rmdir.
    QDirIterator it(folder, QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

// folder and the folders below it, deepest first.
QStringList foldersBelow(const QString& folder)
{
    // The folder itself is in the list too, and the sort puts it last.
    QStringList folders{folder};
    QDirIterator it(folder, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        folders << it.next();
    // The number of slashes is the depth: /p/share/znkorvo/a/b has five and comes before
    // /p/share/znkorvo/a with four, so a folder is emptied of subfolders before its own turn.
    std::sort(folders.begin(), folders.end(),
              [](const QString& a, const QString& b) { return a.count(QLatin1Char('/')) > b.count('/'); });
    return folders;
}

} // namespace

// Asks dpkg which package installed the path. Empty stands for "no package" as well as for "cannot
// tell": no dpkg-query on this machine, no answer within ten seconds, or an exit code other than
// 0.
std::string packageOwning(const std::string& path)
{
    QProcess query;
    query.start(QStringLiteral("dpkg-query"), {QStringLiteral("--search"), fromNative(path)});
    if (!query.waitForFinished(10000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        return std::string();
    // "korvo-tuio: /usr/bin/korvo-tuio" (or "a, b: path" when several packages share it)
    const QString line =
        QString::fromLocal8Bit(query.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
    // Colon and space together end the package part, so an architecture as in "name:amd64: /path"
    // stays with the name. For "korvo-tuio: /usr/bin/korvo-tuio" the index is 10 and the ten
    // characters before it are returned; "a, b" comes back as one string.
    const int colon = line.indexOf(QStringLiteral(": "));
    return colon > 0 ? line.left(colon).toStdString() : std::string();
}

UninstallPlan uninstallPlan()
{
    const QByteArray own = platform::readLink("/proc/self/exe");
    if (own.isEmpty() || own.endsWith(platform::deletedExecutableSuffix))
        return UninstallPlan(); // removed already: nothing of ours is left to find beside it
    return uninstallPlanFor(own.toStdString());
}

// The checks run from the strongest claim to the weakest, and the first that holds ends the
// search: a package or a build folder leaves entries and folders empty, so nothing is removed file
// by file there.
UninstallPlan uninstallPlanFor(const std::string& executable)
{
    UninstallPlan plan;
    plan.executable = executable;
    if (plan.executable.empty())
        return plan;
    plan.package = packageOwning(plan.executable);
    if (!plan.package.empty())
        return plan;

    const QFileInfo exe(fromNative(executable));
    QString buildFolder;
    if (inBuildTree(exe.dir(), &buildFolder)) {
        plan.buildFolder = toNative(buildFolder);
        return plan;
    }

    QStringList files, ownFolders;
    // Only a program in a folder named bin has a prefix from which the other paths follow;
    // elsewhere the user's autostart entry is the one candidate.
    if (exe.dir().dirName() == QLatin1String("bin")) {
        QDir prefixDir = exe.dir();
        prefixDir.cdUp();
        const QString prefix = prefixDir.absolutePath();
        // A prefix of ROOT/usr keeps its login entry in ROOT/etc, as the package does.
        const bool usr = prefixDir.dirName() == QLatin1String("usr");
        // For /opt/x/usr/bin the prefix is /opt/x/usr, top is /opt/x and etc is /opt/x/etc. For
        // /usr/bin top is "/", which is handled apart so that etc does not become "//etc". For
        // /usr/local/bin top is the prefix itself and etc is /usr/local/etc.
        const QString top = usr ? QFileInfo(prefix).absolutePath() : prefix;
        const QString etc = top == QLatin1String("/") ? QStringLiteral("/etc") : top + QStringLiteral("/etc");
        // With these the plan's root stays empty, which keeps removeEmptyFolders from climbing
        // through folders shared by the whole system.
        static const QStringList systemWide{QStringLiteral("/"), QStringLiteral("/usr"),
                                            QStringLiteral("/usr/local")};
        if (!systemWide.contains(top) && !systemWide.contains(prefix))
            plan.root = toNative(top);

        // Names are collected here whether or not they exist; the loop near the end keeps those
        // that are on disk.
        for (const char* program : {"znkorvowu", "znkorvoctl", "znkorvocalib", "tuiomonitor"})
            files << exe.dir().absoluteFilePath(QString::fromLatin1(program));
        // The private library folder, found as the programs find it.
        const QString libraries =
            QDir::cleanPath(exe.dir().absoluteFilePath(QStringLiteral(KORVO_BIN_TO_LIB)));
        // The name check in the loop below looks at the last path component, which is why the
        // library path had its ".." parts resolved first.
        QStringList own{libraries, prefix + QStringLiteral("/share/znkorvo"),
                        prefix + QStringLiteral("/share/doc/korvo-tuio"),
                        prefix + QStringLiteral("/share/gnome-shell/extensions/korvo-tuio@korvo-tuio.org"),
                        prefix +
                            QStringLiteral("/share/gnome-shell/extensions/korvo-tuio-legacy@korvo-tuio.org")};
        for (const QString& folder : qAsConst(own)) {
            // Only folders named as ours are taken whole.
            const QString name = QFileInfo(folder).fileName();
            // If the build was set to put its libraries straight into a shared folder such as lib,
            // that folder fails this test and its contents are left alone.
            if (!name.startsWith(QLatin1String("korvo-tuio")) && name != QLatin1String("znkorvo"))
                continue;
            // A link in the folder's place is passed over, because listing it would give the files
            // of its target.
            if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
                continue;
            files << filesBelow(folder);
            ownFolders << foldersBelow(folder);
        }
        for (const char* page : {"korvo-tuio", "znkorvowu", "znkorvoctl", "znkorvocalib", "tuiomonitor"})
            files << prefix + QStringLiteral("/share/man/man1/%1.1.gz").arg(QString::fromLatin1(page));
        files << prefix + QStringLiteral("/share/applications/korvo-tuio.desktop")
              << prefix + QStringLiteral("/share/icons/hicolor/32x32/apps/korvo-tuio.png")
              << etc + QStringLiteral("/xdg/autostart/korvo-tuio.desktop")
              << prefix + QStringLiteral("/lib/udev/rules.d/") + QString::fromLatin1(udevRule);
        // absoluteFilePath places a relative directory under the prefix and takes an absolute one
        // as it stands.
        const QString unit = QDir(prefix).absoluteFilePath(QStringLiteral(KORVO_SYSTEMD_USER_DIR)) +
                             QStringLiteral("/znkorvowu.service");
        if (QFileInfo::exists(unit)) {
            plan.userUnit = toNative(unit);
            files << unit;
        }
        // Under another prefix udev reads no rules: root copied the rule to /etc, where only root removes it.
        if (!usr) {
            // The writable check is on the rules folder: when this process may write there the
            // copy joins the other files, otherwise it is only named in leftForRoot.
            const QString copied = QStringLiteral("/etc/udev/rules.d/") + QString::fromLatin1(udevRule);
            if (QFileInfo::exists(copied)) {
                if (unremovableFiles({toNative(copied)}).empty())
                    files << copied;
                else
                    plan.leftForRoot.push_back(toNative(copied));
            }
        }
    }
    files << QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                 QStringLiteral("/autostart/korvo-tuio.desktop");
    // A path listed twice would be unlinked twice, and the second attempt would be reported as a
    // failure.
    files.removeDuplicates();
    for (const QString& file : qAsConst(files)) {
        const QFileInfo info(file);
        // exists follows links and is false for a dangling one, so isSymLink is asked as well.
        // Directories are left out because unlink cannot remove them.
        if ((info.exists() || info.isSymLink()) && !info.isDir() && file != exe.absoluteFilePath())
            plan.entries.push_back(toNative(file));
    }
    for (const QString& folder : qAsConst(ownFolders))
        plan.folders.push_back(toNative(folder));
    return plan;
}

// Removing a name changes its folder, not the file, so the folder's write and search permissions
// decide. A file whose folder is missing counts as blocked too.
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

void stopUserUnit(const std::string& unitFile)
{
    if (unitFile.empty() || QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty())
        return;
    const QString unit = QStringLiteral("znkorvowu.service");
    QProcess show;
    // FragmentPath is the file systemd loaded the unit from. A unit of the same name that belongs
    // to another installation has another path and is left running.
    show.start(QStringLiteral("systemctl"), {QStringLiteral("--user"), QStringLiteral("show"),
                                             QStringLiteral("--property=FragmentPath"), unit});
    if (!show.waitForFinished(10000) || show.exitStatus() != QProcess::NormalExit || show.exitCode() != 0)
        return; // no user manager: nothing runs it
    const QString fragment =
        QString::fromLocal8Bit(show.readAllStandardOutput()).trimmed().section(QLatin1Char('='), 1);
    // A unit linked into the user's folder names the link; its target is the file.
    if (fragment.isEmpty() ||
        QFileInfo(fragment).canonicalFilePath() != QFileInfo(fromNative(unitFile)).canonicalFilePath())
        return;
    // With --now the unit is stopped as well as disabled. The result is not looked at, and the
    // wait ends after 30 seconds at the latest.
    QProcess disable;
    disable.start(QStringLiteral("systemctl"),
                  {QStringLiteral("--user"), QStringLiteral("disable"), QStringLiteral("--now"), unit});
    disable.waitForFinished(30000);
}

// Goes on after a failure and returns the paths that could not be unlinked; one that is already
// gone is among them.
std::vector<std::string> removeFiles(const std::vector<std::string>& files)
{
    std::vector<std::string> failed;
    for (const std::string& file : files) {
        if (::unlink(file.c_str()) != 0)
            failed.push_back(file);
    }
    return failed;
}

void removeEmptyFolders(const UninstallPlan& plan)
{
    // Relies on the deepest-first order of the list. rmdir refuses a folder that still holds
    // something, so files added by others keep it in place.
    for (const std::string& folder : plan.folders)
        ::rmdir(folder.c_str());
    if (plan.root.empty())
        return;
    const QString root = QDir::cleanPath(fromNative(plan.root));
    // Climbs from each removed file until a folder cannot be removed or the root is reached. With
    // root /opt/x, /opt/x/share/man/man1 is tried, then /opt/x/share/man and /opt/x/share; /opt/x
    // itself does not begin with "/opt/x/" and stays, and neither does /opt/xy match.
    for (const std::string& file : plan.entries) {
        QString folder = QFileInfo(fromNative(file)).absolutePath();
        while (folder.startsWith(root + QLatin1Char('/')) &&
               ::rmdir(QFile::encodeName(folder).constData()) == 0)
            folder = QFileInfo(folder).absolutePath();
    }
}
