#include "TUIOStreams.h"

#include "FrameWake.h"
#include "prefs.h"
#include "tuio/WebSocketOrigins.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDebug>
#include <QEventLoop>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <algorithm>
#include <array>
#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Clients send nothing we use; anything larger than this from one of them closes its connection.
constexpr qint64 maxIncomingMessage = 64 * 1024;
constexpr int handshakeTimeoutMs = 10000;
// How long stopping waits for clients to answer the close.
constexpr int goodbyeTimeoutMs = 500;
// Half a frame period: a receiver that reads each write on its own, as common ones do, has that long.
constexpr qint64 minimumWriteGapMs = 8;

QHostAddress listenAddressOf(const QString& text)
{
    if (text.isEmpty() || text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return QHostAddress(QHostAddress::LocalHost);
    }
    return QHostAddress(text);
}

} // namespace

// Lives on the streams' thread: the listeners, the clients and the hand-over from the ring.
class TUIOStreamHub
{
public:
    TUIOStreamHub(TUIOStreams& streams, const TUIOStreams::Config& config) : streams(streams), config(config)
    {
    }
    ~TUIOStreamHub()
    {
        for (Client& client : clients) {
            // No more signals from it: aborting must not edit the list being walked.
            (client.webSocket != nullptr ? static_cast<QObject*>(client.webSocket) : client.tcp)
                ->disconnect();
            if (client.webSocket != nullptr) {
                client.webSocket->flush();
                client.webSocket->abort();
                delete client.webSocket;
            } else {
                client.tcp->flush();
                client.tcp->abort();
                delete client.tcp;
            }
        }
        streams.clients.store(0);
    }

    bool listen()
    {
        const QHostAddress address = listenAddressOf(config.listenAddress);
        const auto reason = [&address](const QString& error) {
            if (address.isNull()) {
                return QStringLiteral("not an IP address (only localhost is taken as a name)");
            }
            return error.isEmpty() ? QStringLiteral("unknown error") : error;
        };
        bool ok = true;
        if (config.webSocketPort >= 0) {
            webSocketServer = std::make_unique<QWebSocketServer>(QStringLiteral("Korvo TUIO"),
                                                                 QWebSocketServer::NonSecureMode);
            webSocketServer->setHandshakeTimeout(handshakeTimeoutMs);
            QObject::connect(webSocketServer.get(), &QWebSocketServer::originAuthenticationRequired,
                             [this](QWebSocketCorsAuthenticator* authenticator) {
                                 const bool allowed =
                                     webSocketOriginAllowed(authenticator->origin(), config.extraOrigins);
                                 if (!allowed) {
                                     qDebug().noquote() << "Refused a TUIO WebSocket client from origin"
                                                        << authenticator->origin();
                                 }
                                 authenticator->setAllowed(allowed);
                             });
            QObject::connect(webSocketServer.get(), &QWebSocketServer::newConnection, [this] {
                while (QWebSocket* socket = webSocketServer->nextPendingConnection()) {
                    addWebSocket(socket);
                }
            });
            if (address.isNull() ||
                !webSocketServer->listen(address, static_cast<quint16>(config.webSocketPort))) {
                qDebug().noquote() << "Cannot listen for TUIO WebSocket clients on" << config.listenAddress
                                   << "port" << config.webSocketPort << ":"
                                   << reason(webSocketServer->errorString());
                webSocketServer.reset();
                ok = false;
            } else {
                streams.boundWebSocketPort.store(webSocketServer->serverPort());
                qDebug().noquote() << "Listening for TUIO WebSocket clients on" << config.listenAddress
                                   << "port" << webSocketServer->serverPort();
            }
        }
        if (config.tcpPort >= 0) {
            tcpServer = std::make_unique<QTcpServer>();
            QObject::connect(tcpServer.get(), &QTcpServer::newConnection, [this] {
                while (QTcpSocket* socket = tcpServer->nextPendingConnection()) {
                    addTcpSocket(socket);
                }
            });
            if (address.isNull() || !tcpServer->listen(address, static_cast<quint16>(config.tcpPort))) {
                qDebug().noquote() << "Cannot listen for TUIO TCP clients on" << config.listenAddress
                                   << "port" << config.tcpPort << ":" << reason(tcpServer->errorString());
                tcpServer.reset();
                ok = false;
            } else {
                streams.boundTcpPort.store(tcpServer->serverPort());
                qDebug().noquote() << "Listening for TUIO TCP clients on" << config.listenAddress << "port"
                                   << tcpServer->serverPort();
            }
        }
        return ok;
    }

    bool listening() const { return webSocketServer || tcpServer; }

    // Takes leave of every client after what is queued for it: a close frame (going away) on WebSockets, the
    // end of the stream on TCP; waits up to timeoutMs for them to go. The sockets are deleted with the hub.
    void goAway(int timeoutMs)
    {
        // Closed, not deleted: the server owns the WebSockets it handed out.
        if (webSocketServer) {
            webSocketServer->close();
        }
        if (tcpServer) {
            tcpServer->close();
        }
        draining = true; // closed clients are only marked from now on
        for (Client& client : clients) {
            if (client.closed) {
                continue;
            }
            if (client.webSocket != nullptr) {
                client.webSocket->close(QWebSocketProtocol::CloseCodeGoingAway,
                                        QStringLiteral("korvo-tuio stops serving"));
            } else {
                client.tcp->disconnectFromHost();
            }
        }
        const auto allGone = [this] {
            return std::all_of(clients.begin(), clients.end(), [](const Client& client) {
                return client.closed ||
                       (client.webSocket != nullptr ? client.webSocket->state() : client.tcp->state()) ==
                           QAbstractSocket::UnconnectedState;
            });
        };
        if (allGone()) {
            return;
        }
        QEventLoop waiting;
        QTimer tick;
        const QDeadlineTimer deadline(timeoutMs);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            if (deadline.hasExpired() || allGone()) {
                waiting.quit();
            }
        });
        tick.start(5);
        waiting.exec();
    }

    // Sends the bundles queued since the last call, in order, to every client: at most one write to each,
    // since a receiver that reads late would take two in one read. A client with more waiting gets the rest
    // at the next calls (behind() says so); the ring keeps them until every client had them.
    void drain()
    {
        std::uint64_t to = 0;
        // Sockets that close meanwhile are only marked, and removed once the walk is over.
        draining = true;
        {
            std::lock_guard<std::mutex> guard(streams.ringLock);
            to = streams.head;
            // From here on the publisher merges nothing into these slots.
            streams.claimed = to;
        }
        std::uint64_t kept = to;
        for (Client& client : clients) {
            bool wrote = false;
            for (; client.next != to; ++client.next) {
                // The publisher never writes a slot between tail and claimed, so it is read without the lock.
                const TUIOStreams::Slot& slot = streams.ring[client.next % TUIOStreams::ringSize];
                if (slot.gapBefore) {
                    // Bundles were lost for everyone: every client starts again from whole states, which the
                    // publisher that lost them was asked for.
                    client.synced.fill(0);
                    client.receiving.fill(0);
                }
                if (!takes(client, slot)) {
                    continue;
                }
                if (wrote) {
                    break;
                }
                take(client, slot);
                send(client, slot);
                wrote = true;
            }
            kept = std::min(kept, client.next);
        }
        {
            std::lock_guard<std::mutex> guard(streams.ringLock);
            streams.tail = kept;
        }
        draining = false;
        removeClosed();
    }

    // Whether a client still has bundles to get from the last drain.
    bool behind() const
    {
        return std::any_of(clients.begin(), clients.end(), [this](const Client& client) {
            return !client.closed && client.next != claimedUpTo();
        });
    }

private:
    using Generations = std::array<std::uint32_t, TUIOStreams::maxSources>;
    struct Client
    {
        QWebSocket* webSocket = nullptr;
        QTcpSocket* tcp = nullptr;
        QString peer;
        Generations synced{};    // per source: the generation whose state the client has, or 0
        Generations receiving{}; // per source: the generation whose whole state is partly sent, or 0
        std::uint64_t next = 0;  // the ring index of the next bundle it considers
        bool closed = false;
    };

    std::uint64_t claimedUpTo() const
    {
        std::lock_guard<std::mutex> guard(streams.ringLock);
        return streams.claimed;
    }

    // Whether the client gets the slot, as its sources' states stand.
    static bool takes(const Client& client, const TUIOStreams::Slot& slot)
    {
        const std::uint32_t synced = client.synced[static_cast<std::size_t>(slot.source)];
        const std::uint32_t receiving = client.receiving[static_cast<std::size_t>(slot.source)];
        if (synced == slot.generation) {
            return slot.toSynced;
        }
        return slot.wholeState && (slot.startsWholeState || receiving == slot.generation);
    }

    // Moves the client along its sources' states by a slot it takes.
    static void take(Client& client, const TUIOStreams::Slot& slot)
    {
        std::uint32_t& synced = client.synced[static_cast<std::size_t>(slot.source)];
        std::uint32_t& receiving = client.receiving[static_cast<std::size_t>(slot.source)];
        if (synced == slot.generation) {
            return;
        }
        if (slot.endsWholeState) {
            synced = slot.generation;
            receiving = 0;
        } else {
            receiving = slot.generation;
        }
    }

    void addWebSocket(QWebSocket* socket)
    {
        socket->setMaxAllowedIncomingFrameSize(maxIncomingMessage);
        socket->setMaxAllowedIncomingMessageSize(maxIncomingMessage);
        socket->setReadBufferSize(maxIncomingMessage);
        QObject::connect(socket, &QWebSocket::disconnected, [this, socket] { markClosed(socket); });
        Client client;
        client.webSocket = socket;
        client.peer =
            socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
        added(client);
    }

    void addTcpSocket(QTcpSocket* socket)
    {
        socket->setReadBufferSize(maxIncomingMessage);
        // Each bundle leaves in a segment of its own rather than behind the next one.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Clients have nothing to say on this road: what they send is read and dropped.
        QObject::connect(socket, &QTcpSocket::readyRead, [socket] {
            char scratch[4096];
            while (socket->read(scratch, sizeof scratch) > 0) {
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, [this, socket] { markClosed(socket); });
        Client client;
        client.tcp = socket;
        client.peer =
            socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
        added(client);
    }

    void added(Client& client)
    {
        // What was queued before it came is not for it.
        client.next = claimedUpTo();
        clients.push_back(client);
        // Counted before asking: a publisher skips while no client is counted, and one that saw the count
        // and took the request publishes a whole state that this client, already listed, starts from.
        streams.clients.fetch_add(1);
        streams.wantEverySource();
        // An idle frame worker sleeps until the next keep-alive: the new client should not wait that long.
        if (streams.frameWake != nullptr) {
            streams.frameWake->notify();
        }
    }

    void markClosed(QObject* socket)
    {
        for (Client& client : clients) {
            if (client.webSocket == socket || client.tcp == socket) {
                client.closed = true;
            }
        }
        if (!draining) {
            removeClosed();
        }
    }

    void send(Client& client, const TUIOStreams::Slot& slot)
    {
        if (client.closed) {
            return;
        }
        const qint64 queued =
            client.webSocket != nullptr ? client.webSocket->bytesToWrite() : client.tcp->bytesToWrite();
        if (queued > TUIOStreams::maxQueuedBytes) {
            qDebug().noquote() << "TUIO stream client" << client.peer << "fell behind; closing it";
            client.closed = true;
            if (client.webSocket != nullptr) {
                client.webSocket->abort();
            } else {
                client.tcp->abort();
            }
            return;
        }
        const int size = static_cast<int>(slot.bytes.size());
        if (client.webSocket != nullptr) {
            client.webSocket->sendBinaryMessage(QByteArray::fromRawData(slot.bytes.data() + 4, size - 4));
            client.webSocket->flush();
        } else {
            // Size and bundle in one write, flushed before the next bundle is written.
            client.tcp->write(slot.bytes.data(), size);
            client.tcp->flush();
        }
    }

    void removeClosed()
    {
        const auto firstClosed =
            std::stable_partition(clients.begin(), clients.end(), [](const Client& c) { return !c.closed; });
        for (auto it = firstClosed; it != clients.end(); ++it) {
            QObject* socket = it->webSocket != nullptr ? static_cast<QObject*>(it->webSocket) : it->tcp;
            socket->disconnect();
            socket->deleteLater();
            streams.clients.fetch_sub(1);
        }
        clients.erase(firstClosed, clients.end());
    }

    TUIOStreams& streams;
    const TUIOStreams::Config config;
    std::unique_ptr<QWebSocketServer> webSocketServer;
    std::unique_ptr<QTcpServer> tcpServer;
    std::vector<Client> clients;
    bool draining = false;
};

TUIOStreams::TUIOStreams(FrameWake* frameWake)
    : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), frameWake(frameWake)
{
    for (Slot& slot : ring) {
        slot.bytes.reserve(2048);
    }
    defaultSource = addSource();
}

TUIOStreams::~TUIOStreams()
{
    stop();
    if (wakeFd >= 0) {
        ::close(wakeFd);
    }
}

TUIOStreams::Config TUIOStreams::configFromSettings(const ZnDriverApi& api, QStringList* refused)
{
    Config config;
    const QString address = prefGetSetting(api, "tuio listen address", ZnPrefString, 0).toString().trimmed();
    if (!address.isEmpty()) {
        config.listenAddress = address;
    }
    const auto port = [&api, refused](const char* key) {
        // Read as text, in the forms the store takes for a number, so that a refused value is quoted as it
        // was written ("-1", not the 32 bits the store keeps for it).
        const QString written = prefGetSetting(api, key, ZnPrefString, 0).toString().trimmed();
        if (written.isEmpty()) {
            return -1;
        }
        bool ok = false;
        const qlonglong value = written.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                                    ? written.mid(2).toLongLong(&ok, 16)
                                    : written.toLongLong(&ok, 10);
        if (!ok || value < 0 || value > 65535) {
            // A port outside the range must not wrap around to another one that happens to be free.
            if (refused) {
                refused->append(QStringLiteral("Setting \"%1\" is %2, not a port from 1 to 65535 (0: off); "
                                               "that TUIO stream stays off")
                                    .arg(QLatin1String(key), written));
            }
            return -1;
        }
        return value > 0 ? static_cast<int>(value) : -1;
    };
    config.webSocketPort = port("tuio websocket port");
    config.tcpPort = port("tuio tcp port");
    // Origins are URLs, so the store's '/'-separated lists cannot hold them: spaces or commas separate them.
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    config.extraOrigins = prefGetSetting(api, "tuio websocket origins", ZnPrefString, 0)
                              .toString()
                              .split(separators, Qt::SkipEmptyParts);
    return config;
}

bool TUIOStreams::configure(const Config& config)
{
    if (running && config == current) {
        return lastResult;
    }
    stop();
    current = config;
    if (config.webSocketPort < 0 && config.tcpPort < 0) {
        lastResult = true;
        return true;
    }
    if (wakeFd < 0) {
        qDebug() << "Cannot create the wake-up of the TUIO stream thread";
        lastResult = false;
        return false;
    }
    stopRequested.store(false);
    wakePending.store(false);
    {
        std::lock_guard<std::mutex> guard(ringLock);
        tail = claimed = head;
        gap = false;
    }
    std::promise<bool> started;
    std::future<bool> result = started.get_future();
    thread = std::thread(&TUIOStreams::run, this, config, &started);
    lastResult = result.get();
    running = true;
    return lastResult;
}

void TUIOStreams::stop()
{
    if (thread.joinable()) {
        stopRequested.store(true);
        wake();
        thread.join();
    }
    running = false;
    boundWebSocketPort.store(0);
    boundTcpPort.store(0);
    std::lock_guard<std::mutex> guard(ringLock);
    tail = claimed = head;
    gap = false;
}

void TUIOStreams::run(Config config, std::promise<bool>* started)
{
    QEventLoop loop;
    TUIOStreamHub hub(*this, config);
    const bool ok = hub.listen();
    started->set_value(ok);
    if (!hub.listening()) {
        return;
    }
    // Writes come at least minimumWriteGapMs apart: what is published meanwhile waits in the ring, where a
    // newer frame is merged into the one queued, so a client never gets two frames back to back.
    QElapsedTimer sinceDrain;
    QTimer paced;
    paced.setSingleShot(true);
    paced.setTimerType(Qt::PreciseTimer);
    const auto drain = [this, &hub, &loop, &sinceDrain, &paced] {
        hub.drain();
        sinceDrain.start();
        if (stopRequested.load()) {
            loop.quit();
        } else if (hub.behind()) {
            paced.start(static_cast<int>(minimumWriteGapMs));
        }
    };
    QObject::connect(&paced, &QTimer::timeout, drain);
    QSocketNotifier notifier(wakeFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [this, &paced, &sinceDrain, drain] {
        std::uint64_t count = 0;
        if (::read(wakeFd, &count, sizeof count) < 0) {
            // Nothing to read: another wake-up was folded into this one.
        }
        wakePending.store(false);
        const qint64 elapsed = sinceDrain.isValid() ? sinceDrain.elapsed() : minimumWriteGapMs;
        if (elapsed >= minimumWriteGapMs || stopRequested.load()) {
            paced.stop();
            drain();
        } else if (!paced.isActive()) {
            paced.start(static_cast<int>(minimumWriteGapMs - elapsed));
        }
    });
    loop.exec();
    // What was published before stop() but after the last drain began: the servers' goodbyes among it.
    hub.drain();
    const QDeadlineTimer deadline(goodbyeTimeoutMs);
    while (hub.behind() && !deadline.hasExpired()) {
        QThread::msleep(static_cast<unsigned long>(minimumWriteGapMs));
        hub.drain();
    }
    hub.goAway(goodbyeTimeoutMs);
}

void TUIOStreams::wake()
{
    if (wakeFd >= 0 && (!wakePending.exchange(true) || stopRequested.load())) {
        const std::uint64_t one = 1;
        if (::write(wakeFd, &one, sizeof one) < 0) {
            // The counter is full only if the thread stopped reading; it ends with the next stop().
        }
    }
}

int TUIOStreams::queuedBundles()
{
    const std::lock_guard<std::mutex> guard(ringLock);
    return static_cast<int>(head - claimed);
}

int TUIOStreams::addSource()
{
    const std::lock_guard<std::mutex> guard(sourceLock);
    for (int index = 0; index < maxSources; ++index) {
        Source& source = sources[index];
        if (!source.live.load()) {
            {
                const std::lock_guard<std::mutex> ringGuard(ringLock);
                source.wholeStateOpen = false;
            }
            std::uint32_t generation = source.generation.load() + 1;
            if (generation == 0) {
                generation = 1;
            }
            source.generation.store(generation);
            source.wanted.store(true);
            source.live.store(true);
            return index;
        }
    }
    qDebug() << "No room for another TUIO stream source; its touches reach no stream client";
    return -1;
}

void TUIOStreams::removeSource(int source)
{
    if (source >= 0 && source < maxSources) {
        const std::lock_guard<std::mutex> guard(sourceLock);
        sources[source].live.store(false);
        sources[source].wanted.store(false);
    }
}

bool TUIOStreams::wantsWholeState(int source) const
{
    return source >= 0 && source < maxSources && clients.load(std::memory_order_relaxed) > 0 &&
           sources[source].wanted.load(std::memory_order_relaxed) &&
           sources[source].live.load(std::memory_order_relaxed);
}

void TUIOStreams::wantEverySource()
{
    for (Source& source : sources) {
        source.wanted.store(true);
    }
}

void TUIOStreams::publish(int source, const char* data, std::size_t size, Delivery delivery,
                          bool endsWholeState)
{
    const bool wholeState = delivery == Delivery::WholeState;
    push(source, data, size, !wholeState, wholeState, !wholeState || endsWholeState,
         !wholeState && endsWholeState);
}

void TUIOStreams::publish(const char* data, std::size_t size, bool fullState)
{
    // Every client takes it; one that waits starts from it when it holds the whole state.
    push(defaultSource, data, size, true, fullState, true);
}

void TUIOStreams::push(int source, const char* data, std::size_t size, bool toSynced, bool wholeState,
                       bool endsWholeState, bool mergeable)
{
    if (clients.load(std::memory_order_relaxed) == 0 || source < 0 || source >= maxSources ||
        !sources[source].live.load(std::memory_order_relaxed)) {
        return;
    }
    Source& from = sources[source];
    {
        std::lock_guard<std::mutex> guard(ringLock);
        const bool startsWholeState = wholeState && !from.wholeStateOpen;
        from.wholeStateOpen = wholeState && !endsWholeState;
        if (mergeable && mergeIntoQueued(from, source, data, size)) {
            // The hub was woken for the queued frame and has not taken it yet.
            return;
        }
        from.mergeableFrame = noSlot;
        if (head - tail >= ringSize) {
            gap = true;
            wantEverySource();
        } else {
            if (mergeable) {
                from.mergeableFrame = head;
            }
            if (startsWholeState && !toSynced) {
                // Taken before the bundle is queued: a client that asks afterwards is either listed by the
                // time the hub reaches this bundle or gets the next whole state.
                from.wanted.store(false);
            }
            Slot& slot = ring[head % ringSize];
            const std::uint32_t length = static_cast<std::uint32_t>(size);
            const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                    static_cast<char>(length >> 8), static_cast<char>(length)};
            slot.bytes.assign(prefix, prefix + 4);
            slot.bytes.insert(slot.bytes.end(), data, data + size);
            slot.source = source;
            slot.generation = from.generation.load(std::memory_order_relaxed);
            slot.toSynced = toSynced;
            slot.wholeState = wholeState;
            slot.startsWholeState = startsWholeState;
            slot.endsWholeState = endsWholeState;
            slot.gapBefore = gap;
            slot.kept.clear();
            gap = false;
            ++head;
        }
    }
    wake();
}

bool TUIOStreams::mergeIntoQueued(Source& from, int source, const char* data, std::size_t size)
{
    // Only a slot the hub has not begun to read, and still this source's last one.
    if (from.mergeableFrame == noSlot || from.mergeableFrame < claimed || from.mergeableFrame >= head) {
        return false;
    }
    Slot& queued = ring[from.mergeableFrame % ringSize];
    if (queued.source != source || queued.generation != from.generation.load(std::memory_order_relaxed) ||
        !merger.merge(queued.bytes.data() + 4, queued.bytes.size() - 4, queued.kept, data, size, keptIds)) {
        return false;
    }
    const std::vector<char>& merged = merger.merged();
    const std::uint32_t length = static_cast<std::uint32_t>(merged.size());
    const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8), static_cast<char>(length)};
    queued.bytes.assign(prefix, prefix + 4);
    queued.bytes.insert(queued.bytes.end(), merged.begin(), merged.end());
    queued.kept.swap(keptIds);
    return true;
}
