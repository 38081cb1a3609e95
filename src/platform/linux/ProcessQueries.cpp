// Process queries on Linux: the driver helper comes from the driver library; the frontmost window from the
// first source that answers (sway's or Hyprland's IPC, a KWin script of ours, the wlroots foreign-toplevel
// protocol, the X server). Each is asked, none is picked from environment variables alone: on a desktop the
// others do not answer.
#include "../ProcessQueries.h"

#include "FrontWindowSource.h"
#include "ProcLinks.h"
#include "driver.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace platform {

std::string executableFileName(long pid)
{
    QByteArray target =
        readLink(("/proc/" + QByteArray::number(static_cast<qlonglong>(pid)) + "/exe").constData());
    // A running program whose file was removed or replaced still answers with the name it was started from.
    if (target.endsWith(deletedExecutableSuffix))
        target.chop(static_cast<int>(sizeof deletedExecutableSuffix - 1));
    const int slash = target.lastIndexOf('/');
    return QFile::decodeName(slash < 0 ? target : target.mid(slash + 1)).toStdString();
}

} // namespace platform

namespace {

class FrontWindowSources
{
public:
    FrontWindowSources()
    {
        sources.push_back(platform::makeSwayIpcSource());
        sources.push_back(platform::makeHyprlandIpcSource());
        sources.push_back(platform::makeKWinScriptSource());
        sources.push_back(platform::makeForeignToplevelSource());
        sources.push_back(platform::makeGnomeShellSource());
        sources.push_back(platform::makeX11Source());
    }

    std::vector<std::string> frontNames()
    {
        std::vector<std::string> names;
        platform::FrontWindowSource* answering = nullptr;
        for (const auto& source : sources) {
            if (source->frontNames(&names)) {
                answering = source.get();
                break;
            }
        }
        x11 = sources.back().get();
        if (answering && !answering->knowsProcesses()) {
            // XWayland windows are known to the X server by their process, and the X server names none
            // while a native window is in front.
            std::vector<std::string> more;
            if (x11->frontNames(&more))
                names.insert(names.end(), more.begin(), more.end());
        }
        logSource(answering);
        return names;
    }

private:
    // Once per change of source, and once when a Wayland session has none that sees its native windows.
    void logSource(platform::FrontWindowSource* answering)
    {
        if (answering != logged && answering)
            qDebug().noquote() << "The front window comes from" << answering->name();
        logged = answering;
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const bool starting = std::any_of(sources.cbegin(), sources.cend(),
                                          [](const auto& source) { return source->starting(); });
        const bool blind = wayland && *wayland && (!answering || answering == x11) && !starting;
        if (blind && !blindLogged)
            qDebug() << "No source of the front window sees native Wayland windows on this desktop (sway, "
                        "Hyprland and wlroots compositors offer one, KWin runs a script of ours, GNOME needs our "
                        "shell extension): listed "
                        "applications turn mouse emulation off only in XWayland windows";
        blindLogged = blindLogged || blind;
    }

public:
    std::string sourceText() const
    {
        if (!logged)
            return "none: no source answers on this desktop";
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (logged == x11 && wayland && *wayland)
            return "X11 (XWayland windows only)";
        return logged->label();
    }

private:
    std::vector<std::unique_ptr<platform::FrontWindowSource>> sources;
    platform::FrontWindowSource* x11 = nullptr;
    platform::FrontWindowSource* logged = nullptr;
    bool blindLogged = false;
};

} // namespace

int korvoHelperProcessId()
{
    // Our own session's helper, from the peer credentials of the library's event connection: helpers of
    // other driver homes or users never count.
    return DLL_ZnApiHelperProcessId();
}

namespace {

std::mutex sourcesMutex;

FrontWindowSources& frontWindowSources()
{
    static FrontWindowSources sources;
    return sources;
}

} // namespace

std::vector<std::string> frontApplicationNames()
{
    const std::lock_guard<std::mutex> lock(sourcesMutex);
    return frontWindowSources().frontNames();
}

std::string frontWindowSourceText()
{
    const std::lock_guard<std::mutex> lock(sourcesMutex);
    return frontWindowSources().sourceText();
}

std::string frontProcessFileName()
{
    const std::vector<std::string> names = frontApplicationNames();
    return names.empty() ? std::string() : names.front();
}
