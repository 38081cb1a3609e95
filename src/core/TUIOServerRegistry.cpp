/*
 * Creates, swaps, retires and ticks the servers that send cursor bundles to the configured
 * destinations, plus one server for the streams. A settings change runs through plan(), which
 * resolves names and creates servers; endWires(), which moves replaced servers to the ending list;
 * install(), which files the new ones and announces them; and then setRoutes(). The entries own
 * the servers in service, while aliases and routes hold plain pointers to them, so a server that
 * leaves the entries must leave those too. sendFrames() is the tick that drives servers in service
 * and ending ones alike.
 */
#include "TUIOServerRegistry.h"

#include "FrameWake.h"

#include <QDebug>

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

ZnWarningPresenter warningPresenter = nullptr;

// "HOST:PORT", with an IPv6 literal in brackets so that its own colons do not run into the port's.
QString destinationText(const QString& host, int port)
{
    // Host "::1" with port 3333 gives "[::1]:3333"; a host without a colon stays bare.
    return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) +
           QLatin1Char(':') + QString::number(port);
}

void presentServerWarning(const QString& host, int port, const QString& lookupFailure)
{
    const QString title = QStringLiteral("Korvo-TUIO-Server");
    // A failed look-up brings its own complete reason; otherwise the name resolved but the server
    // did not start, so the destination is named instead.
    const QString reason = lookupFailure.isEmpty() ? QStringLiteral("Could not start the TUIO server on ") +
                                                         destinationText(host, port)
                                                   : lookupFailure;
    const QString text = QStringLiteral("Korvo-TUIO-Server failed to start due to a critical error.\n") +
                         QStringLiteral("Reason: ") + reason + QLatin1Char('\n') +
                         QStringLiteral("Try configuring the TUIO server to use a different host and port in "
                                        "the Settings window.");
    if (warningPresenter != nullptr) {
        warningPresenter(title, text);
    } else {
        // noquote() keeps the line breaks: a QString streamed without it is printed in quotes with
        // its newlines escaped.
        qDebug().noquote() << text;
    }
}

} // namespace

// Goes through the whole plan instead of stopping at the first failure. Two items that share one
// failed server therefore give two warnings, one for each configured text.
bool ZnReportServerFailures(const TUIOServerRegistry::Plan& plan)
{
    bool result = true;
    for (const auto& item : plan.items) {
        if (!item.started) {
            qDebug() << "Failed to initialize TUIO server!";
            presentServerWarning(item.host, item.port, item.lookupFailure);
            result = false;
        }
    }
    return result;
}

void ZnSetWarningPresenter(ZnWarningPresenter presenter)
{
    warningPresenter = presenter;
}

// Changes nothing in the registry: the new servers belong to the returned plan and stay silent
// until install() announces them. Dropping the plan destroys them.
TUIOServerRegistry::Plan TUIOServerRegistry::plan(const QVector<QPair<QString, int>>& settings,
                                                  bool keepRunning) const
{
    Plan result;
    for (const auto& setting : settings) {
        Plan::Item item;
        item.host = setting.first;
        item.port = setting.second;
        // A text whose server did not start is resolved again: the name may resolve now.
        const auto alias = aliases.find(setting);
        // A present item skips the look-up, so its destination stays empty. endWires() and
        // install() must find its server by text, never by destination.
        if (keepRunning && alias != aliases.end() && alias->second->isInitialized()) {
            item.present = true;
            result.items.push_back(std::move(item));
            continue;
        }
        // UTF-8, like the settings store, so that a name is looked up as it was typed.
        const HostLookup lookup = resolveHost(item.host.toUtf8().constData());
        item.destination.address = lookup.address;
        item.destination.port = item.port;
        if (!lookup.resolved()) {
            item.destination.unresolvedHost = item.host;
            item.lookupFailure = QString::fromStdString(lookup.failure());
        }
        // Only the first item of a destination owns the new server. If two names resolve to the
        // same address and port, the second finds the first here, copies its started flag and
        // leaves its own server empty.
        const auto planned =
            std::find_if(result.items.begin(), result.items.end(), [&item](const Plan::Item& other) {
                return other.server && other.destination == item.destination;
            });
        // Reached also by a text whose server had not started. If the name still fails to resolve,
        // its destination is unchanged and the old server is found again, with started false; if
        // it resolves now, the destination differs and a new server is made.
        const TUIOServer* running = keepRunning ? serverFor(item.destination) : nullptr;
        if (planned != result.items.end()) {
            item.started = planned->started;
        } else if (running != nullptr) {
            item.started = running->isInitialized();
        } else {
            item.server =
                std::make_unique<TUIOServer>(lookup, item.destination.port, false, numbering, tickClock);
            item.started = item.server->isInitialized();
        }
        result.items.push_back(std::move(item));
    }
    return result;
}

bool TUIOServerRegistry::endWires(const Plan& plan, bool retireOthers, bool wholeWire, bool streamsChange)
{
    if (wholeWire || retireOthers) {
        // Servers that stay in service. An entry can be nullptr, when an item shares the new
        // server of another item; that matches no running server and does no harm. With wholeWire
        // the list is ignored.
        std::vector<const TUIOServer*> kept;
        for (const Plan::Item& item : plan.items) {
            if (item.present) {
                kept.push_back(server(item.host, item.port));
            } else if (!item.server) {
                kept.push_back(serverFor(item.destination));
            }
        }
        for (auto it = entries.begin(); it != entries.end();) {
            if (!wholeWire && std::find(kept.begin(), kept.end(), it->server.get()) != kept.end()) {
                ++it;
                continue;
            }
            TUIOServer* gone = it->server.get();
            // Several texts can lead to the same server, so the whole map is searched. Together
            // with the routes below this removes the plain pointers to it, and new touches no
            // longer reach it.
            for (auto alias = aliases.begin(); alias != aliases.end();) {
                alias = alias->second == gone ? aliases.erase(alias) : std::next(alias);
            }
            if (globalRoute == gone) {
                globalRoute = nullptr;
            }
            std::replace(std::begin(routes), std::end(routes), gone, static_cast<TUIOServer*>(nullptr));
            // Ownership is taken out before the erase, which would otherwise destroy the server on
            // the spot, without the frames that end its cursors.
            std::unique_ptr<TUIOServer> server = std::move(it->server);
            it = entries.erase(it);
            retire(std::move(server));
        }
    }
    if (streamsServer && (wholeWire || streamsChange)) {
        retire(std::move(streamsServer));
    }
    // An idle worker sleeps until the next keep-alive: the last frames are due at its next tick.
    frameWake.notify();
    return !ending.empty();
}

// Cursors are ended first because ending() is true only when the table has something left to send
// and somebody hears it.
void TUIOServerRegistry::retire(std::unique_ptr<TUIOServer> server)
{
    if (!server) {
        return;
    }
    server->endCursors();
    if (server->ending()) {
        ending.push_back(std::move(server));
    }
    // Otherwise it had nothing to end: goodbye here.
}

void TUIOServerRegistry::install(Plan& plan, bool retireOthers)
{
    std::vector<TUIOServer*> newServers;
    // The server of each item once installed.
    std::vector<TUIOServer*> serving;
    // Must run before the aliases are cleared below, since present items are found through them.
    // The result runs parallel to plan.items: serving[i] belongs to items[i].
    for (const Plan::Item& item : plan.items) {
        if (item.server) {
            serving.push_back(item.server.get());
        } else if (item.present) {
            serving.push_back(server(item.host, item.port));
        } else {
            // Another item's new server, or a running one.
            TUIOServer* shared = serverFor(item.destination);
            // A new server of the plan wins over a running one with the same destination. When
            // everything is replaced, the old server may still be in the entries here, and
            // choosing it would keep it from being retired. Looking only at earlier items is
            // enough, as plan() gives the server to the first item of a destination.
            for (std::size_t j = 0; j < serving.size(); ++j) {
                if (plan.items[j].server && plan.items[j].destination == item.destination) {
                    shared = serving[j];
                }
            }
            serving.push_back(shared);
        }
    }
    if (retireOthers) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (std::find(serving.begin(), serving.end(), it->server.get()) != serving.end()) {
                ++it;
                continue;
            }
            std::unique_ptr<TUIOServer> server = std::move(it->server);
            it = entries.erase(it);
            retire(std::move(server));
        }
        // Aliases are rebuilt below from the plan, but the routes are not: until setRoutes() is
        // called, serverForDevice() returns nullptr for every display.
        aliases.clear();
        perDisplay = false;
        globalRoute = nullptr;
        std::fill(std::begin(routes), std::end(routes), nullptr);
    }
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
        Plan::Item& item = plan.items[i];
        if (item.server) {
            entries.push_back(Entry{item.host, item.port, item.destination, std::move(item.server)});
            // The plain pointer stays valid through the sort below, which moves the owning
            // pointers and not the servers.
            newServers.push_back(entries.back().server.get());
        }
        if (serving[i] != nullptr) {
            aliases[qMakePair(item.host, item.port)] = serving[i];
        }
    }
    // The order decides the instance numbers given by nameSources(), so it has to be settled
    // first. The announcements come last because they already carry the source name.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return qMakePair(a.host, a.port) < qMakePair(b.host, b.port);
    });
    nameSources();
    for (TUIOServer* server : newServers) {
        server->announce();
    }
    // An idle worker sleeps until the keep-alive of the servers it knew: new ones may be due sooner.
    frameWake.notify();
}

// With an unchanged hub and an existing server this does nothing, so a new listenAddress takes
// effect only after endWires() has retired the streams' server.
void TUIOServerRegistry::setStreams(TUIOStreams* hub, const QString& listenAddress)
{
    if (hub != streamHub) {
        retire(std::move(streamsServer));
        streamHub = hub;
    }
    if (streamHub == nullptr || streamsServer) {
        return;
    }
    const QString address =
        listenAddress.isEmpty() || listenAddress.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
            ? QStringLiteral("127.0.0.1")
            : listenAddress;
    streamsServer = std::make_unique<TUIOServer>(numbering, address.toStdString(), tickClock);
    streamsServer->setStreams(streamHub);
    streamsServer->setWireFormat(wireTuio2, wireSource);
    streamsServer->announce();
    frameWake.notify();
}

// Also renames servers that keep running: a lone server has instance -1 (none), and when a second
// one joins, the two become 0 and 1.
void TUIOServerRegistry::nameSources()
{
    // TUIO 2.0 always names the source, TUIO 1.1 when a name is set; several destinations are instances of
    // one source, numbered in their order.
    const bool several = entries.size() > 1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].server->setWireFormat(wireTuio2, wireSource, several ? static_cast<int>(i) : -1);
    }
}

// Replaces the whole table, so displays not listed end up without a server. The unsigned char
// index, 0 to 255, always fits the 256 slots.
void TUIOServerRegistry::setRoutes(bool perDisplayRoutes, TUIOServer* global,
                                   const std::vector<std::pair<unsigned char, TUIOServer*>>& displays)
{
    perDisplay = perDisplayRoutes;
    globalRoute = global;
    std::fill(std::begin(routes), std::end(routes), nullptr);
    for (const auto& display : displays) {
        routes[display.first] = display.second;
    }
}

// Searches servers in service only. One that is still ending is not found, so its destination can
// get a new server meanwhile.
TUIOServer* TUIOServerRegistry::serverFor(const Destination& destination) const
{
    for (const Entry& entry : entries) {
        if (entry.destination == destination) {
            return entry.server.get();
        }
    }
    return nullptr;
}

// Compares the text exactly as configured, without resolving it: another spelling of the same host
// is another key.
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

void TUIOServerRegistry::releaseCursor(unsigned char device, std::int32_t contact)
{
    if (TUIOServer* owner = serverOfContact(device, contact)) {
        owner->removeCursor(device, contact);
    }
    if (streamsServer && streamsServer->hasCursor(device, contact)) {
        streamsServer->removeCursor(device, contact);
    }
}

void TUIOServerRegistry::sendFrames()
{
    for (auto& entry : entries) {
        entry.server->sendFrame();
    }
    if (streamsServer) {
        streamsServer->sendFrame();
    }
    for (auto it = ending.begin(); it != ending.end();) {
        if (!(*it)->ending()) {
            // Its last frame went out at the previous tick: goodbye, never in the same write on a stream.
            it = ending.erase(it);
            continue;
        }
        (*it)->sendFrame();
        ++it;
    }
}

void TUIOServerRegistry::removeAllServers()
{
    ending.clear();
    streamsServer.reset();
    // Reset one by one because clearing a vector does not promise an order of destruction, and
    // each destructor sends its goodbye.
    for (auto& entry : entries) {
        entry.server.reset();
    }
    entries.clear();
    aliases.clear();
    perDisplay = false;
    globalRoute = nullptr;
    std::fill(std::begin(routes), std::end(routes), nullptr);
}

// Describes the destinations only: with nothing but the streams' server running, it still reports
// that no server is running.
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
        return QStringLiteral("TUIO Server running on ") + destinationText(only.host, only.port);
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
        QString text = destinationText(entry.host, entry.port);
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
    // The streams hold every display's touches, also those of a display without a destination.
    return streamsServer ? std::max(count, streamsServer->liveCursorCount()) : count;
}

double TUIOServerRegistry::msUntilDue() const
{
    double result = std::numeric_limits<double>::infinity();
    for (const auto& entry : entries) {
        result = std::min(result, entry.server->msUntilDue());
    }
    if (streamsServer) {
        result = std::min(result, streamsServer->msUntilDue());
    }
    // Due at once even if the last frames are already out, because it takes one more sendFrames()
    // to destroy the ended server and send its goodbye.
    if (!ending.empty()) {
        return 0;
    }
    return result;
}
