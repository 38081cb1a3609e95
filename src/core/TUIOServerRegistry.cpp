#include "TUIOServerRegistry.h"

#include "TUIOThreadWorker.h"
#include "driver.h"
#include "prefs.h"

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// As large as the buffer the preference store reads texts through, so both see the same bytes.
constexpr int textBufferSize = 512;

const char* const ownHostKey = "tuio displays have own host";
const char* const hostKey = "tuio host";
const char* const portKey = "tuio port";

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

bool ZnReportServerFailures(const TUIOServerRegistry::Plan& plan)
{
    bool result = true;
    for (const auto& item : plan.items) {
        if (!item.started) {
            qDebug() << "Failed to initialize TUIO server!";
            presentServerWarning(item.host, item.port);
            result = false;
        }
    }
    return result;
}

void ZnSetWarningPresenter(ZnWarningPresenter presenter)
{
    warningPresenter = presenter;
}

bool TUIOServerRegistry::SeenText::unchanged(unsigned char device, const char* key)
{
    if (prefIsOverridden(key)) {
        const bool wasKnown = known;
        known = true;
        return wasKnown;
    }
    char buffer[textBufferSize];
    const bool isFound = DLL_ZnApiGetSettingSZ(device, key, buffer, textBufferSize) != 0;
    buffer[textBufferSize - 1] = '\0';
    const std::size_t length = isFound ? std::strlen(buffer) : 0;
    if (known && found == isFound && text.size() == length && std::memcmp(text.data(), buffer, length) == 0) {
        return true;
    }
    known = true;
    found = isFound;
    text.assign(buffer, length);
    return false;
}

bool TUIOServerRegistry::SeenNumber::unchanged(unsigned char device, const char* key)
{
    if (prefIsOverridden(key)) {
        const bool wasKnown = known;
        known = true;
        return wasKnown;
    }
    std::uint32_t number = 0;
    const bool isFound = DLL_ZnApiGetSettingDWORD(device, key, &number) != 0;
    if (known && found == isFound && value == number) {
        return true;
    }
    known = true;
    found = isFound;
    value = number;
    return false;
}

TUIOServerRegistry::Plan TUIOServerRegistry::plan(const QVector<QPair<QString, int>>& settings,
                                                  bool keepRunning) const
{
    Plan result;
    for (const auto& setting : settings) {
        Plan::Item item;
        item.host = setting.first;
        item.port = setting.second;
        if (keepRunning && aliases.count(setting) != 0) {
            item.present = true;
            result.items.push_back(std::move(item));
            continue;
        }
        // UTF-8, like the settings store, so that a name is looked up as it was typed.
        item.destination.address = resolveHostIPv4(item.host.toUtf8().constData());
        item.destination.port = item.port;
        if (item.destination.address == 0) {
            item.destination.unresolvedHost = item.host;
        }
        const auto planned =
            std::find_if(result.items.begin(), result.items.end(), [&item](const Plan::Item& other) {
                return other.server && other.destination == item.destination;
            });
        const TUIOServer* running = keepRunning ? serverFor(item.destination) : nullptr;
        if (planned != result.items.end()) {
            item.started = planned->started;
        } else if (running != nullptr) {
            item.started = running->isInitialized();
        } else {
            item.server = std::make_unique<TUIOServer>(item.destination.address, item.destination.port, false,
                                                       tickClock);
            item.started = item.server->isInitialized();
        }
        result.items.push_back(std::move(item));
    }
    return result;
}

void TUIOServerRegistry::install(Plan& plan, bool replaceAll)
{
    if (replaceAll) {
        removeAllServers();
    }
    for (Plan::Item& item : plan.items) {
        if (item.server) {
            item.server->setWireFormat(wireTuio2, wireSource);
            item.server->announce();
            entries.push_back(Entry{item.host, item.port, item.destination, std::move(item.server)});
        }
    }
    for (const Plan::Item& item : plan.items) {
        if (!item.present) {
            aliases[qMakePair(item.host, item.port)] = serverFor(item.destination);
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return qMakePair(a.host, a.port) < qMakePair(b.host, b.port);
    });
    setStreams(streams);
    ++generation;
    // An idle worker sleeps until the keep-alive of the servers it knew: new ones may be due sooner.
    FrameWake::process().notify();
}

void TUIOServerRegistry::setStreams(TUIOStreams* newStreams)
{
    streams = newStreams;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].server->setStreams(i == 0 ? streams : nullptr);
    }
}

bool TUIOServerRegistry::addServer(const QString& host, int port)
{
    Plan planned = plan({qMakePair(host, port)}, true);
    {
        std::lock_guard<std::mutex> guard(lock);
        install(planned, false);
    }
    return planned.items.front().started;
}

TUIOServer* TUIOServerRegistry::serverFor(const Destination& destination) const
{
    for (const Entry& entry : entries) {
        if (entry.destination == destination) {
            return entry.server.get();
        }
    }
    return nullptr;
}

TUIOServer* TUIOServerRegistry::serverForDevice(unsigned char device)
{
    if (!ownHostSeen.unchanged(0, ownHostKey)) {
        ownHost = prefGetSetting(ownHostKey, ZnPrefBool, 0).toBool();
    }
    const unsigned char settingsDevice = ownHost ? device : 0;
    Route& route = routes[settingsDevice];
    // Both are read every time, so that each remembers what it saw.
    const bool sameHost = route.host.unchanged(settingsDevice, hostKey);
    const bool samePort = route.port.unchanged(settingsDevice, portKey);
    if (!sameHost || !samePort || route.generation != generation) {
        route.server = server(prefGetSetting(hostKey, ZnPrefString, settingsDevice).toString(),
                              prefGetSetting(portKey, ZnPrefDWORD, settingsDevice).toInt());
        route.generation = generation;
    }
    return route.server;
}

TUIOServer* TUIOServerRegistry::server(const QString& host, int port) const
{
    const auto found = aliases.find(qMakePair(host, port));
    return found == aliases.end() ? nullptr : found->second;
}

TUIOServer* TUIOServerRegistry::serverOfContact(unsigned char device, std::int32_t contact) const
{
    for (const Entry& entry : entries) {
        if (entry.server->hasCursor(device, contact)) {
            return entry.server.get();
        }
    }
    return nullptr;
}

void TUIOServerRegistry::removeDeviceCursors(unsigned char device, QMap<std::int32_t, bool>& touching)
{
    for (auto it = touching.begin(); it != touching.end(); ++it) {
        if (it.value()) {
            it.value() = false;
            if (TUIOServer* owner = serverOfContact(device, it.key())) {
                owner->removeCursor(device, it.key());
            }
        }
    }
}

void TUIOServerRegistry::sendFrames()
{
    for (auto& entry : entries) {
        entry.server->sendFrame();
    }
}

void TUIOServerRegistry::removeAllServers()
{
    // The contacts of every cursor are released first, so that a finger held down meanwhile is not moved or
    // lifted on a server it was never added to; then each server says goodbye (an empty alive list).
    for (auto& entry : entries) {
        entry.server->forEachCursor([this](unsigned char device, std::int32_t contact) {
            const auto state = deviceStates.find(device);
            if (state != deviceStates.end()) {
                const auto touching = state->touching.find(contact);
                if (touching != state->touching.end()) {
                    touching.value() = false;
                }
            }
        });
        entry.server.reset();
    }
    entries.clear();
    aliases.clear();
    ++generation;
}

QString TUIOServerRegistry::statusText() const
{
    if (entries.empty()) {
        return QStringLiteral("TUIO server not running");
    }
    if (entries.size() == 1) {
        const Entry& only = entries.front();
        if (!only.server->isInitialized()) {
            return QStringLiteral("TUIO server not running");
        }
        return QStringLiteral("TUIO Server running on %1:%2").arg(only.host).arg(only.port);
    }
    for (const auto& entry : entries) {
        if (!entry.server->isInitialized()) {
            return QStringLiteral("Some or all TUIO servers not running");
        }
    }
    return QStringLiteral("Multiple TUIO servers running");
}

QStringList TUIOServerRegistry::destinations() const
{
    QStringList result;
    for (const auto& entry : entries) {
        QString text = QStringLiteral("%1:%2").arg(entry.host).arg(entry.port);
        if (!entry.server->isInitialized()) {
            text += QStringLiteral(" (not running)");
        }
        result << text;
    }
    return result;
}

int TUIOServerRegistry::liveCursorCount() const
{
    int count = 0;
    for (const auto& entry : entries) {
        count += entry.server->liveCursorCount();
    }
    return count;
}

double TUIOServerRegistry::msUntilDue() const
{
    double result = std::numeric_limits<double>::infinity();
    for (const auto& entry : entries) {
        result = std::min(result, entry.server->msUntilDue());
    }
    return result;
}
