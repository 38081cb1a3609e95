#include "ZnReceiver.h"

#include "prefs.h"

#include <QDebug>

TUIOServerRegistry tuioServers;

namespace {

ZnWarningPresenter warningPresenter = nullptr;

void presentServerWarning(const QString& host, int port)
{
    const QString title = QStringLiteral("Korvo-TUIO-Server");
    const QString text = QStringLiteral("Korvo-TUIO-Server failed to start due to a critical error.\n") +
                         QStringLiteral("Reason: Could not start the TUIO server on ") + host +
                         QLatin1Char(':') + QString::number(port) + QLatin1Char('\n') +
                         QStringLiteral("Try configuring the TUIO server to use a different host and port in "
                                        "the Settings window.");
    if (warningPresenter != nullptr) {
        warningPresenter(title, text);
    } else {
        qDebug().noquote() << text;
    }
}

} // namespace

void ZnSetWarningPresenter(ZnWarningPresenter presenter)
{
    warningPresenter = presenter;
}

bool TUIOServerRegistry::addServer(const QString& host, int port)
{
    const Key key(host, port);
    const auto found = servers.find(key);
    if (found != servers.end()) {
        return true;
    }
    // UTF-8, like the settings store, so that a name comes out as it was typed.
    auto server = std::make_unique<TUIOServer>(host.toUtf8().constData(), port);
    const bool initialized = server->isInitialized();
    servers.emplace(key, std::move(server));
    return initialized;
}

TUIOServer* TUIOServerRegistry::serverForDevice(unsigned char device) const
{
    const bool ownHost = prefGetSetting("tuio displays have own host", ZnPrefBool, 0).toBool();
    const unsigned char settingsDevice = ownHost ? device : 0;
    const Key key(prefGetSetting("tuio host", ZnPrefString, settingsDevice).toString(),
                  prefGetSetting("tuio port", ZnPrefDWORD, settingsDevice).toInt());
    const auto found = servers.find(key);
    return found == servers.end() ? nullptr : found->second.get();
}

TUIOServer* TUIOServerRegistry::server(const QString& host, int port) const
{
    const auto found = servers.find(Key(host, port));
    return found == servers.end() ? nullptr : found->second.get();
}

void TUIOServerRegistry::removeDeviceCursors(unsigned char device, QMap<std::int32_t, bool>& touching)
{
    TUIOServer* server = serverForDevice(device);
    if (server == nullptr) {
        return;
    }
    for (auto it = touching.begin(); it != touching.end(); ++it) {
        if (it.value()) {
            it.value() = false;
            server->removeCursor(it.key());
        }
    }
}

void TUIOServerRegistry::sendFrames()
{
    for (auto& entry : servers) {
        entry.second->sendFrame();
    }
}

void TUIOServerRegistry::removeAllServers()
{
    // Each server says goodbye (empty bundles) as it is destroyed, in key order.
    for (auto& entry : servers) {
        entry.second.reset();
    }
    servers.clear();
}

QString TUIOServerRegistry::statusText() const
{
    if (servers.empty()) {
        return QStringLiteral("TUIO server not running");
    }
    if (servers.size() == 1) {
        const auto& only = *servers.begin();
        if (!only.second->isInitialized()) {
            return QStringLiteral("TUIO server not running");
        }
        return QStringLiteral("TUIO Server running on %1:%2").arg(only.first.first).arg(only.first.second);
    }
    for (const auto& entry : servers) {
        if (!entry.second->isInitialized()) {
            return QStringLiteral("Some or all TUIO servers not running");
        }
    }
    return QStringLiteral("Multiple TUIO servers running");
}

bool ZnInitializeTUIOServer()
{
    std::lock_guard<std::mutex> lock(driverLock);
    bool result = true;
    auto start = [&result](const QString& host, int port) {
        if (!tuioServers.addServer(host, port)) {
            qDebug() << "Failed to initialize TUIO server!";
            presentServerWarning(host, port);
            result = false;
        }
    };

    if (prefGetSetting("tuio displays have own host", ZnPrefBool, 0).toBool()) {
        for (int index = 0;; ++index) {
            const unsigned char device = DLL_ZnApiGetRelativeDevice(index);
            if (device == 0) {
                break;
            }
            start(prefGetSetting("tuio host", ZnPrefString, device).toString(),
                  prefGetSetting("tuio port", ZnPrefDWORD, device).toInt());
        }
    } else {
        start(prefGetSetting("tuio host", ZnPrefString, 0).toString(),
              prefGetSetting("tuio port", ZnPrefDWORD, 0).toInt());
    }
    return result;
}

void ZnTerminateTUIOServer()
{
    std::lock_guard<std::mutex> lock(driverLock);
    tuioServers.removeAllServers();
}

void ZnSendTUIOFrames()
{
    std::lock_guard<std::mutex> lock(driverLock);
    tuioServers.sendFrames();
}

QString ZnTUIOServerStatus()
{
    return tuioServers.statusText();
}
