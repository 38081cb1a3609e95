// A Wayland app_id names a desktop file (org.gnome.Terminal → org.gnome.Terminal.desktop), and its Exec line
// names the program a user knows and lists.
#include "FrontWindowSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace platform {
namespace {

// The program of an Exec value: its first word, past "env" and its VAR=value words; quotes removed.
QString commandOf(const QString& exec)
{
    QStringList words = exec.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!words.isEmpty() && QFileInfo(words.first()).fileName() == QLatin1String("env")) {
        words.removeFirst();
        while (!words.isEmpty() && words.first().contains(QLatin1Char('=')))
            words.removeFirst();
    }
    if (words.isEmpty())
        return {};
    QString program = words.first();
    program.remove(QLatin1Char('"'));
    return QFileInfo(program).fileName();
}

// The Exec value of the file's [Desktop Entry] group; empty when it has none.
QString execOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && line.startsWith(QLatin1String("Exec")) &&
                 line.mid(4).trimmed().startsWith(QLatin1Char('=')))
            return line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
    }
    return {};
}

} // namespace

std::vector<std::string> desktopEntryCommands(const std::string& appId)
{
    std::vector<std::string> commands;
    const QString id = QString::fromStdString(appId);
    if (id.isEmpty() || id.contains(QLatin1Char('/')))
        return commands;
    // Some toolkits give the app_id in another case than the file's name (XWayland classes: "XTerm").
    QStringList names{id + QLatin1String(".desktop")};
    if (id.toLower() != id)
        names << id.toLower() + QLatin1String(".desktop");
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        for (const QString& name : names) {
            const QString command = commandOf(execOf(QDir(folder).filePath(name)));
            const std::string utf8 = command.toStdString();
            if (!command.isEmpty() && std::find(commands.begin(), commands.end(), utf8) == commands.end())
                commands.push_back(utf8);
        }
    }
    return commands;
}

} // namespace platform
