/*
 * Reads the settings into a plain value and carries them to the servers, the streams, the router
 * and the mouse-emulation rule. One Prepared goes through the steps of an apply: prepare() works
 * out the plan and what has to end, endWires() and configureStreams() act on it, install()
 * switches servers and routes over, and finish() records the settings in applied. prepare()
 * compares with applied, so finish() has to come after the other steps. The mouse-emulation values
 * take their own way, through installMouseEmulation() and rememberMouseEmulation().
 */
#include "SettingsApplier.h"

#include "MouseEmulationRule.h"
#include "TUIONumbering.h"
#include "TouchRouter.h"
#include "prefs.h"

#include <QDebug>

#include <string>
#include <utility>
#include <vector>

SettingsApplier::SettingsApplier(const ZnDriverApi& api, TUIONumbering& numbering, TUIOStreams& streams,
                                 TUIOServerRegistry& servers)
    : api(api), numbering(numbering), streams(streams), servers(servers)
{
}

SettingsApplier::Settings SettingsApplier::read() const
{
    Settings settings;
    // Collects refusals instead of logging them: read() changes no member, and reportRefusals()
    // can leave out the repeated ones.
    const auto get = [this, &settings](const char* key, ZnPrefType type, unsigned char device) {
        QString refused;
        const QVariant value = prefGetSetting(api, key, type, device, &refused);
        if (!refused.isEmpty()) {
            settings.refused << refused;
        }
        return value;
    };
    settings.ownHost = get("tuio displays have own host", ZnPrefBool, 0).toBool();
    const auto add = [&settings, &get](unsigned char device) {
        settings.destinations.append(Settings::Destination{device,
                                                           get("tuio host", ZnPrefString, device).toString(),
                                                           get("tuio port", ZnPrefDWORD, device).toInt()});
    };
    if (settings.ownHost) {
        // Device 0 ends the list of displays, so 0 is free to mark the single shared destination
        // below. The order found here matters, since changedKeys() compares by position.
        for (int index = 0;; ++index) {
            const unsigned char device = api.getRelativeDevice(index);
            if (device == 0) {
                break;
            }
            add(device);
        }
    } else {
        add(0);
    }
    settings.mouseEmulation = get("tuio mouse emulation", ZnPrefBool, 0).toBool();
    settings.appsWithoutMouseEmulation =
        get("tuio apps without mouse emulation", ZnPrefStringList, 0).toStringList();
    settings.driverRate = get("tuio send packets at korvo rate", ZnPrefBool, 0).toBool();
    settings.streams = TUIOStreams::configFromSettings(api, &settings.refused);
    // Only 2.0, with or without spaces around it, sets tuio2; any other text, such as 2, leaves it
    // false.
    settings.tuio2 = get("tuio protocol", ZnPrefString, 0).toString().trimmed() == QLatin1String("2.0");
    settings.sourceName = get("tuio source name", ZnPrefString, 0).toString().trimmed();
    return settings;
}

void SettingsApplier::reportRefusals(const Settings& settings)
{
    for (const QString& line : settings.refused) {
        if (!reportedRefusals.contains(line)) {
            qDebug().noquote() << line;
        }
    }
    // Replaced, not added to: a refusal that is absent from one reading and back in a later one is
    // logged again.
    reportedRefusals = settings.refused;
}

QStringList SettingsApplier::changedKeys(const Settings& before, const Settings& after)
{
    QStringList keys;
    if (before.ownHost != after.ownHost) {
        keys << QStringLiteral("tuio displays have own host");
    }
    const QVector<Settings::Destination>& was = before.destinations;
    const QVector<Settings::Destination>& now = after.destinations;
    bool host = false;
    bool port = false;
    // Once the lists differ in length or in a device, positions no longer match and the comparison
    // stops. Devices 3 and 7 becoming 3 alone gives "displays" without any look at hosts or ports.
    // When ownHost changed as well, "displays" is left out below, because that key already
    // accounts for the new list.
    bool displays = was.size() != now.size();
    for (int i = 0; !displays && i < now.size(); ++i) {
        displays = was[i].device != now[i].device;
        host = host || was[i].host != now[i].host;
        port = port || was[i].port != now[i].port;
    }
    const TUIOStreams::Config& streamsWere = before.streams;
    const TUIOStreams::Config& streamsNow = after.streams;
    // In the order the log line names them.
    const std::pair<const char*, bool> changes[] = {
        {"displays", displays && before.ownHost == after.ownHost},
        {"tuio host", host},
        {"tuio port", port},
        {"tuio mouse emulation", before.mouseEmulation != after.mouseEmulation},
        {"tuio apps without mouse emulation",
         before.appsWithoutMouseEmulation != after.appsWithoutMouseEmulation},
        {"tuio send packets at korvo rate", before.driverRate != after.driverRate},
        {"tuio websocket port", streamsWere.webSocketPort != streamsNow.webSocketPort},
        {"tuio tcp port", streamsWere.tcpPort != streamsNow.tcpPort},
        {"tuio listen address", streamsWere.listenAddress != streamsNow.listenAddress},
        {"tuio websocket origins", streamsWere.extraOrigins != streamsNow.extraOrigins},
        {"tuio protocol", before.tuio2 != after.tuio2},
        {"tuio source name", before.sourceName != after.sourceName},
    };
    for (const auto& [key, changed] : changes) {
        if (changed) {
            keys << QString::fromLatin1(key);
        }
    }
    return keys;
}

SettingsApplier::Prepared SettingsApplier::prepare(const Settings& settings, bool retireOthers)
{
    Prepared prepared;
    prepared.settings = settings;
    numbering.reserveAhead();
    // A server speaks one wire format for its life: another format means new servers for every destination,
    // and the fingers that are down end on the old ones and start again on the new ones.
    prepared.sameWire = servers.hasWireFormat(settings.tuio2, settings.sourceName.toStdString());
    // Listeners that change close their clients.
    prepared.streamsChange = !(settings.streams == applied.streams);
    // A new wire format retires the old servers even when the caller asked to keep them.
    prepared.retireOthers = retireOthers || !prepared.sameWire;
    QVector<QPair<QString, int>> destinations;
    for (const Settings::Destination& destination : settings.destinations) {
        // The plan sees only host and port; which display uses which server is settled by the
        // routes in install().
        destinations.append(qMakePair(destination.host, destination.port));
    }
    prepared.plan = servers.plan(destinations, prepared.sameWire);
    return prepared;
}

// Goes by the plan and flags from prepare(), the same ones install() uses, so both steps agree on
// which servers go.
bool SettingsApplier::endWires(const Prepared& prepared)
{
    return servers.endWires(prepared.plan, prepared.retireOthers, !prepared.sameWire, prepared.streamsChange);
}

void SettingsApplier::configureStreams(const Prepared& prepared)
{
    streams.configure(prepared.settings.streams);
}

void SettingsApplier::install(Prepared& prepared, TouchRouter& router)
{
    const Settings& settings = prepared.settings;
    servers.setWireFormat(settings.tuio2, settings.sourceName.toStdString());
    servers.install(prepared.plan, prepared.retireOthers);
    // Without a listener the streams' table would only cost time on the touch road.
    const bool listening = settings.streams.webSocketPort >= 0 || settings.streams.tcpPort >= 0;
    // A negative port means no listener, while 0 counts as one; either kind is enough to pass the
    // streams on.
    servers.setStreams(listening ? &streams : nullptr, settings.streams.listenAddress);
    TUIOServer* global = nullptr;
    std::vector<std::pair<unsigned char, TUIOServer*>> displays;
    for (const Settings::Destination& destination : settings.destinations) {
        // Looked up after the plan is installed, so that its new servers can be found. The key is
        // host and port, so two displays with the same pair ask for the same server.
        TUIOServer* server = servers.server(destination.host, destination.port);
        if (settings.ownHost) {
            displays.emplace_back(destination.device, server);
        } else {
            global = server;
        }
    }
    // With own hosts global is still nullptr here; without them displays is empty.
    servers.setRoutes(settings.ownHost, global, displays);
    // The helper hands over the fingers already down as soon as the program connects, which is before the
    // first servers exist.
    router.adoptHeldContacts();
    router.setDriverRate(settings.driverRate);
}

// Apart from install(), so that servers can be applied without touching the rule.
void SettingsApplier::installMouseEmulation(const Settings& settings, MouseEmulationRule& rule)
{
    rule.setSettings(settings.mouseEmulation, settings.appsWithoutMouseEmulation);
}

bool SettingsApplier::finish(const Prepared& prepared)
{
    // Copied field by field, because the mouse-emulation values must stay as they were unless they
    // were applied too; copying the whole struct would mark them as applied when they were not.
    const Settings& settings = prepared.settings;
    applied.ownHost = settings.ownHost;
    applied.destinations = settings.destinations;
    applied.driverRate = settings.driverRate;
    applied.streams = settings.streams;
    applied.tuio2 = settings.tuio2;
    applied.sourceName = settings.sourceName;
    // Comes after the copy, so applied holds what was asked for even when a server failed to
    // start.
    return ZnReportServerFailures(prepared.plan);
}

void SettingsApplier::rememberMouseEmulation(const Settings& settings)
{
    applied.mouseEmulation = settings.mouseEmulation;
    applied.appsWithoutMouseEmulation = settings.appsWithoutMouseEmulation;
}
