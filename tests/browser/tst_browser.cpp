// The program and a real browser: headless Chromium loads a page that uses the npm tuio-client package over
// the program's WebSocket port, with no relay in between; a gesture played through the driver's helper shows
// up in the page, which reports each event to the small web server of the test that served it.
#include "ProgramRun.h"
#include "StandInDriver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <csignal>
#include <map>

namespace {

const QString chromiumPath = QStringLiteral("/usr/bin/chromium");

// Serves the page and the packages' files over HTTP/1.0 and records what the page reports at /report.
class PageServer
{
public:
    PageServer(const QString& pageFolder, const QString& modulesFolder)
    {
        // The only paths that are served, apart from /report; a request for another gets 404, so
        // no request text ever becomes part of a file name.
        files[QStringLiteral("/touches.html")] = pageFolder + QStringLiteral("/touches.html");
        files[QStringLiteral("/sandboxed.html")] = pageFolder + QStringLiteral("/sandboxed.html");
        files[QStringLiteral("/tuio-client.iife.js")] =
            modulesFolder + QStringLiteral("/tuio-client/dist/tuio-client.iife.js");
        files[QStringLiteral("/osc.min.js")] = modulesFolder + QStringLiteral("/osc-js/lib/osc.min.js");
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] { serve(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    bool listen() { return server.listen(QHostAddress::Any, 0); }
    quint16 port() const { return server.serverPort(); }
    // The page's reports in the order it made them.
    QStringList reports() const
    {
        QStringList texts;
        for (const auto& report : received)
            texts.append(report.second);
        return texts;
    }

private:
    // Runs whenever bytes arrive, and answers once the request's header is complete. One request
    // is answered per connection, which is then closed.
    void serve(QTcpSocket* socket)
    {
        // A request may come in pieces; those so far are kept per socket until the blank line that
        // ends the header.
        QByteArray& request = pending[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        // "GET /touches.html?port=5 HTTP/1.1" splits into three words and the second is the
        // target. It has to be taken before the next line, since removing the entry ends the life
        // of what request refers to. A line without a second word gives an empty path and so 404.
        const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
        pending.remove(socket);
        const QUrl url(QString::fromLatin1(words.value(1)));
        QByteArray status = "404 Not Found";
        QByteArray type = "text/plain";
        QByteArray body;
        if (url.path() == QLatin1String("/report")) {
            // A report is a number, a space and a text: "/report?3%20open" decodes to "3 open",
            // the space is at 1, and "open" is stored under 3.
            const QString text = QUrl::fromPercentEncoding(url.query(QUrl::FullyEncoded).toLatin1());
            const int space = text.indexOf(QLatin1Char(' '));
            received[text.left(space).toInt()] = text.mid(space + 1);
            status = "200 OK";
        } else if (files.contains(url.path())) {
            QFile file(files.value(url.path()));
            if (file.open(QIODevice::ReadOnly)) {
                body = file.readAll();
                status = "200 OK";
                type = url.path().endsWith(QLatin1String(".html")) ? "text/html; charset=utf-8"
                                                                   : "text/javascript; charset=utf-8";
            }
        }
        socket->write("HTTP/1.0 " + status + "\r\nContent-Type: " + type +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // Bytes still waiting to be written are sent before the socket closes.
        socket->disconnectFromHost();
    }

    QTcpServer server;
    QMap<QString, QString> files;
    QMap<QTcpSocket*, QByteArray> pending;
    // Keyed by the page's own number, since reports travel on separate connections and may arrive
    // out of order; the map's sorting restores the order.
    std::map<int, QString> received;
};

// A headless Chromium with a profile of its own, ended by its pid.
class Browser
{
public:
    void open(const QString& url)
    {
        // Puts standard output and errors in one stream, so output() can show both when a test
        // fails.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(chromiumPath,
                      {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                       QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"),
                       QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
                       QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                       QStringLiteral("--user-data-dir=") + profile.path(), url});
    }
    ~Browser()
    {
        // SIGTERM lets Chromium end its child processes; kill follows only after ten seconds. The
        // browser must be gone before the profile's permissions are changed and the folder is
        // removed.
        if (process.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(10000);
            }
        }
        // Chromium leaves read-only files in its profile, which the folder's removal would skip.
        QProcess::execute(QStringLiteral("chmod"),
                          {QStringLiteral("-R"), QStringLiteral("u+w"), profile.path()});
    }
    // Takes what it returns out of the buffer, so a second call gives only newer text.
    QString output() { return QString::fromLocal8Bit(process.readAll()); }
    QProcess process;
    // Removed after the destructor's body has run, when the browser no longer writes to it.
    QTemporaryDir profile;
};

// The condition is checked before the deadline, so one that already holds succeeds even with no
// time left.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // The page server lives in this same thread: without handling events here the browser
        // would get no answer and the condition could not come true.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The system picks the port, and the probe's end on return releases it for the program to bind.
int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class BrowserTest : public QObject
{
    Q_OBJECT

private slots:
    // A skip here skips the whole class, so a machine without the browser or the packages reports
    // no failure.
    void initTestCase()
    {
        if (!QFileInfo(chromiumPath).isExecutable())
            QSKIP("Chromium is not installed");
        if (!QFileInfo::exists(QStringLiteral(WEB_MODULES "/tuio-client/dist/tuio-client.iife.js")) ||
            !QFileInfo::exists(QStringLiteral(WEB_MODULES "/osc-js/lib/osc.min.js")))
            QSKIP("the npm packages tuio-client and osc-js are not installed (test set-up browser_npm)");
    }

    void gestureShowsInThePage_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::newRow("TUIO 1.1") << QStringLiteral("1.1");
        QTest::newRow("TUIO 2.0") << QStringLiteral("2.0");
    }

    // Add, updates along the drag and remove, in order, at the places the driver reported.
    void gestureShowsInThePage()
    {
        QFETCH(QString, protocol);
        StandInDriver driver;
        QVERIFY(driver.start());
        PageServer pages(QStringLiteral(PAGE_FOLDER), QStringLiteral(WEB_MODULES));
        QVERIFY(pages.listen());
        // Chosen before the program starts because both sides need it: the program as an option,
        // the page in its address.
        const int webSocketPort = freePort();
        QTemporaryDir runtime;
        ProgramRun program;
        QStringList args{QStringLiteral("-p"), QString::number(freePort()),
                         QStringLiteral("--websocket-port"), QString::number(webSocketPort)};
        // The row for 1.1 passes no option and so covers the program's default as well.
        if (protocol != QLatin1String("1.1"))
            args << QStringLiteral("--protocol") << protocol;
        program.start(headlessEnvironment(driver.environment(), runtime.path()), args);
        // The browser is opened only after this text, so that the page does not try to connect
        // while the program is still starting.
        QVERIFY2(waitUntil([&] { return program.text().contains(QStringLiteral("Running...")); }, 20000),
                 qPrintable(program.text()));

        Browser browser;
        browser.open(QStringLiteral("http://localhost:%1/touches.html?port=%2&protocol=%3")
                         .arg(pages.port())
                         .arg(webSocketPort)
                         .arg(protocol));
        // The finger goes down only once the page's connection is open. A minute is allowed for
        // the browser's start, and its output is shown if that fails.
        QVERIFY2(waitUntil([&] { return pages.reports().contains(QStringLiteral("open")); }, 60000),
                 qPrintable(pages.reports().join(QLatin1Char('\n')) + browser.output()));

        // 16384 is a quarter of 65536, which the page should show as 0.250; likewise 32768 gives
        // 0.500 and 49152 gives 0.750.
        QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("16384"), QStringLiteral("16384")}));
        // The session number is not known beforehand, so it is captured here and used below to
        // build the expected lines.
        const QRegularExpression added(QStringLiteral("^add (\\d+) 0\\.250 0\\.250$"));
        // The page must have seen the finger at its first place before it moves, or the add could
        // carry a later position.
        QVERIFY2(waitUntil([&] { return !pages.reports().filter(added).isEmpty(); }, 20000),
                 qPrintable(pages.reports().join(QLatin1Char('\n'))));
        QVERIFY(driver.control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("32768"), QStringLiteral("16384")}));
        QVERIFY(driver.control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("49152"), QStringLiteral("32768")}));
        QVERIFY(driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
        // The remove is the last event of the gesture; once it is there, the list can be compared
        // as a whole.
        QVERIFY2(
            waitUntil(
                [&] {
                    return !pages.reports().filter(QRegularExpression(QStringLiteral("^remove"))).isEmpty();
                },
                20000),
            qPrintable(pages.reports().join(QLatin1Char('\n'))));

        // Only neighbours that are equal are merged: "update 7 0.750 0.500" twice in a row counts
        // once, while a return to an earlier place would still show.
        QStringList events;
        for (const QString& event :
             pages.reports().filter(QRegularExpression(QStringLiteral("^(add|update|remove) ")))) {
            // A finger that rests before its lift gets one more set, without motion, at the same place.
            if (events.isEmpty() || event != events.last())
                events << event;
        }
        // Empty when there is no event or the first is not the expected add, which the next check
        // reports with the whole list.
        const QString session = added.match(events.value(0)).captured(1);
        QVERIFY2(!session.isEmpty(), qPrintable(events.join(QLatin1Char('\n'))));
        const QStringList expected{QStringLiteral("add %1 0.250 0.250").arg(session),
                                   QStringLiteral("update %1 0.500 0.250").arg(session),
                                   QStringLiteral("update %1 0.750 0.500").arg(session),
                                   QStringLiteral("remove %1").arg(session)};
        // Compared as one text, so that a failure shows the sequences and not just a differing
        // index.
        QCOMPARE(events.join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')));
    }

    void foreignPageIsRefused_data()
    {
        QTest::addColumn<QString>("page");
        // The origin as the program should print it; %1 stands for the page server's port, which
        // is not known until the test runs.
        QTest::addColumn<QString>("origin");
        // 127.0.0.2 is this machine too, but a page from there is another origin than localhost's.
        QTest::newRow("page of another site")
            << QStringLiteral("touches.html") << QStringLiteral("http://127.0.0.2:%1");
        // A sandboxed frame has no origin of its own: its WebSocket says "null", whatever site holds it.
        QTest::newRow("sandboxed frame of another site")
            << QStringLiteral("sandboxed.html") << QStringLiteral("null");
    }

    // A page of another site may not read the touches: the program refuses its connection.
    void foreignPageIsRefused()
    {
        QFETCH(QString, page);
        QFETCH(QString, origin);
        StandInDriver driver;
        QVERIFY(driver.start());
        PageServer pages(QStringLiteral(PAGE_FOLDER), QStringLiteral(WEB_MODULES));
        QVERIFY(pages.listen());
        const int webSocketPort = freePort();
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver.environment(), runtime.path()),
                      {QStringLiteral("-p"), QString::number(freePort()), QStringLiteral("--websocket-port"),
                       QString::number(webSocketPort)});
        QVERIFY2(waitUntil([&] { return program.text().contains(QStringLiteral("Running...")); }, 20000),
                 qPrintable(program.text()));
        Browser browser;
        browser.open(
            QStringLiteral("http://127.0.0.2:%1/%2?port=%3").arg(pages.port()).arg(page).arg(webSocketPort));
        // Either outcome ends the wait, so a connection wrongly accepted fails at the next check
        // instead of after a minute.
        QVERIFY2(waitUntil(
                     [&] {
                         return pages.reports().contains(QStringLiteral("close")) ||
                                pages.reports().contains(QStringLiteral("open"));
                     },
                     60000),
                 qPrintable(pages.reports().join(QLatin1Char('\n')) + browser.output()));
        QVERIFY2(!pages.reports().contains(QStringLiteral("open")),
                 qPrintable(pages.reports().join(QLatin1Char('\n'))));
        // The port is filled in only where the row has a place for it; "null" has none.
        const QString refused = QStringLiteral("Refused a TUIO WebSocket client from origin ") +
                                (origin.contains(QLatin1String("%1")) ? origin.arg(pages.port()) : origin);
        // A closed connection alone could have other causes; the program's own message shows that
        // it refused, and for which origin.
        QVERIFY2(waitUntil([&] { return program.text().contains(refused); }, 10000),
                 qPrintable(program.text()));
    }
};

// Needs no display: the test uses only the core event loop, for its sockets and processes.
QTEST_GUILESS_MAIN(BrowserTest)
#include "tst_browser.moc"
