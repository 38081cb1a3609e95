/*
 * Runs external desktop tools as child processes and turns their output into geometry, images and
 * pass or fail results. A session first brings up an X server, whose number becomes displayName;
 * environment() then points each later tool at that display, so start() has to succeed before
 * windows, clicks or screenshots mean anything. Window look-ups build on each other: ids from
 * xdotool, then a rectangle per id, then polling until one lies in the wanted band. The pixel
 * functions at the end need no session and compare images already in memory.
 */
#include "DesktopSession.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>

#include <cstdlib>

// Starting and finishing each get the full timeoutMs, so a call can last about twice that, plus
// the ending of a tool that overran. On a failed start or a timeout, output is left untouched.
bool runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env, int timeoutMs,
             QByteArray* output)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForStarted(timeoutMs))
        return false;
    if (!process.waitForFinished(timeoutMs)) {
        endProcess(process, 500);
        return false;
    }
    // Filled before the exit code is judged, so a caller also gets what a failing tool printed.
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// setActiveWindow() needs xprop, which is not in the fixed list; a test that calls it names xprop
// in more.
QStringList missingDesktopTools(const QStringList& more)
{
    QStringList missing;
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "import", "xwininfo", "dbus-daemon"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            missing << QString::fromLatin1(tool);
    }
    for (const QString& tool : more) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            missing << tool;
    }
    return missing;
}

namespace {

// xdotool matches POSIX extended regular expressions, which know no escapes of ordinary characters.
QString extendedRegexEscape(const QString& text)
{
    // "a.b" becomes "a\.b", so the dot matches only a dot; "korvo-tuio" passes unchanged, as a
    // hyphen is not special here.
    QString escaped;
    for (const QChar c : text) {
        if (QStringLiteral(".[]()*+?{}|^$\\").contains(c))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

} // namespace

DesktopSession::DesktopSession() = default;

DesktopSession::~DesktopSession()
{
    // The panel is a client of the server, so it goes first; the other way round it would lose its
    // display while still running.
    if (trayer)
        endProcess(*trayer);
    if (xvfb)
        endProcess(*xvfb);
}

QProcessEnvironment DesktopSession::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), displayName);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
    // Both would lead programs back to the surrounding desktop: a Wayland session, or an authority
    // file made for another display.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("XAUTHORITY"));
    return env;
}

void DesktopSession::killServer()
{
    if (!xvfb || xvfb->state() == QProcess::NotRunning)
        return;
    // xvfb still points to the finished process afterwards, so the state check makes a second call
    // harmless.
    xvfb->kill();
    xvfb->waitForFinished(10000);
}

// error must not be null. It can hold the text of a failed attempt even when a later one succeeds,
// so only the return value tells the outcome.
bool DesktopSession::start(bool withTray, QString* error)
{
    if (!runtimeDir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // A server that exits while ours starts on the number it just gave up can still remove the socket file
    // of that number (seen as "cannot open display" from trayer in parallel runs): such a session is
    // dropped and started again, and the next server picks another number.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce(withTray, error))
            return true;
        if (trayer)
            endProcess(*trayer);
        trayer.reset();
        if (xvfb)
            endProcess(*xvfb);
        xvfb.reset();
    }
    return false;
}

bool DesktopSession::startOnce(bool withTray, QString* error)
{
    xvfb = std::make_unique<QProcess>();
    xvfb->setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd 1: the server picks a free display and writes its number to our pipe once it accepts
    // clients.
    xvfb->start(QStringLiteral("Xvfb"),
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                 QStringLiteral("0"), QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                 QStringLiteral("tcp")});
    QByteArray number;
    const QDeadlineTimer deadline(20000);
    // The number may arrive in pieces: without waiting for the newline, "1" of "12\n" could pass
    // for the whole. Slices of 200 ms let the loop notice a server that exited early.
    while (!number.contains('\n') && !deadline.hasExpired() && xvfb->state() != QProcess::NotRunning) {
        xvfb->waitForReadyRead(200);
        number += xvfb->readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        *error = QStringLiteral("Xvfb did not report a display: ") +
                 QString::fromLocal8Bit(xvfb->readAllStandardError());
        return false;
    }
    displayName = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    // A throwaway client proves that the display can be reached; a reported number alone does not,
    // as the retry in start() explains.
    if (!runTool(QStringLiteral("xwininfo"), {QStringLiteral("-root")}, environment(), 20000)) {
        *error = QStringLiteral("the X server on %1 took no client").arg(displayName);
        return false;
    }
    return !withTray || startTray(error);
}

bool DesktopSession::startTray(QString* error)
{
    trayer = std::make_unique<QProcess>();
    trayer->setProcessEnvironment(environment());
    trayer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    trayer->setStandardOutputFile(QProcess::nullDevice());
    trayer->start(QStringLiteral("trayer"),
                  {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                   QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                   QStringLiteral("--height"), QStringLiteral("40"), QStringLiteral("--transparent"),
                   QStringLiteral("true"), QStringLiteral("--alpha"), QStringLiteral("0"),
                   QStringLiteral("--tint"), QStringLiteral("0x336699")});
    const QDeadlineTimer panelDeadline(20000);
    // With a timeout of 0 each call looks once and sleeps 200 ms, so this loop can check between
    // looks whether trayer has died. The band 0 to 0 accepts only a window touching the top edge.
    while (waitForWindow(QStringLiteral("panel"), 0, 0, 0).isEmpty()) {
        if (panelDeadline.hasExpired() || trayer->state() == QProcess::NotRunning) {
            *error = QStringLiteral("the trayer panel did not appear");
            return false;
        }
    }
    return true;
}

QImage DesktopSession::screenshot()
{
    QByteArray png;
    if (!runTool(QStringLiteral("import"),
                 {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")}, environment(),
                 20000, &png))
        return {};
    // One fixed format without alpha suits the channel comparisons below. Undecodable data gives a
    // null image, as a failed tool does.
    return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
}

QStringList DesktopSession::windowIds(const QString& name)
{
    QByteArray ids;
    // The result is ignored because xdotool also fails when nothing matches, which here is just an
    // empty list. The anchors keep "panel" from matching "panel2".
    runTool(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QStringLiteral("--class"),
             QStringLiteral("^") + extendedRegexEscape(name) + QStringLiteral("$")},
            environment(), 10000, &ids);
    return QString::fromLatin1(ids).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QList<QRect> DesktopSession::windowsNamed(const QString& name)
{
    QList<QRect> found;
    for (const QString& id : windowIds(name)) {
        QByteArray shell;
        // A window can vanish between the search and this query; it is then skipped.
        if (!runTool(QStringLiteral("xdotool"),
                     {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id}, environment(),
                     10000, &shell))
            continue;
        QRect rect;
        for (const QByteArray& line : shell.split('\n')) {
            const QList<QByteArray> pair = line.split('=');
            if (pair.size() != 2)
                continue;
            const int value = pair[1].toInt();
            // moveLeft and moveTop keep the size, and setWidth and setHeight keep the corner, so
            // the lines may come in any order: X=600 and WIDTH=40 give columns 600 to 639.
            if (pair[0] == "X")
                rect.moveLeft(value);
            else if (pair[0] == "Y")
                rect.moveTop(value);
            else if (pair[0] == "WIDTH")
                rect.setWidth(value);
            else if (pair[0] == "HEIGHT")
                rect.setHeight(value);
        }
        if (!rect.isEmpty())
            found << rect;
    }
    return found;
}

QRect DesktopSession::waitForWindow(const QString& name, int minY, int maxY, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Looks at least once, even with a timeout of 0. The deadline is checked only between looks,
    // so slow xdotool calls can overrun it.
    do {
        for (const QRect& rect : windowsNamed(name)) {
            if (rect.top() >= minY && rect.top() <= maxY)
                return rect;
        }
        QThread::msleep(200);
    } while (!deadline.hasExpired());
    return {};
}

bool DesktopSession::click(const QPoint& at, int button)
{
    // Move and click share one xdotool run, so the button is pressed where the pointer has just
    // been put.
    return runTool(QStringLiteral("xdotool"),
                   {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                    QStringLiteral("click"), QString::number(button)},
                   environment(), 10000);
}

bool DesktopSession::key(const QString& keyName)
{
    return runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), keyName}, environment(), 10000);
}

int differingPixels(const QImage& image, const QImage& expected, const QPoint& offset, int tolerance)
{
    int differing = 0;
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QPoint at = offset + QPoint(x, y);
            // Must come before pixel(), which needs a position inside the image.
            if (!image.rect().contains(at)) {
                ++differing;
                continue;
            }
            const QRgb a = image.pixel(at);
            const QRgb b = expected.pixel(x, y);
            // The tolerance is inclusive: with 8, a channel off by 8 still matches and one off by
            // 9 does not. A pixel counts once however many channels differ.
            if (std::abs(qRed(a) - qRed(b)) > tolerance || std::abs(qGreen(a) - qGreen(b)) > tolerance ||
                std::abs(qBlue(a) - qBlue(b)) > tolerance)
                ++differing;
        }
    }
    return differing;
}

int bestMatch(const QImage& image, const QImage& expected, const QRect& area, int tolerance, QPoint* where)
{
    // One more than the worst possible count, so the first placement always replaces it. If
    // expected does not fit in area, this value is returned (257 for 16x16) and where stays unset.
    int best = expected.width() * expected.height() + 1;
    // bottom() is the last row inside, hence the + 1: rows 0 to 39 and a height of 24 give a last
    // y of 16, covering 16 to 39.
    for (int y = area.top(); y <= area.bottom() - expected.height() + 1; ++y) {
        for (int x = area.left(); x <= area.right() - expected.width() + 1; ++x) {
            const int differing = differingPixels(image, expected, QPoint(x, y), tolerance);
            // Strictly less, so among equal placements the topmost, then leftmost, is kept.
            if (differing < best) {
                best = differing;
                if (where)
                    *where = QPoint(x, y);
            }
        }
    }
    return best;
}

bool DesktopSession::setActiveWindow(const QString& id)
{
    // This only writes the property; it neither raises the window nor gives it the keyboard focus.
    return runTool(QStringLiteral("xprop"),
                   {QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("_NET_ACTIVE_WINDOW"),
                    QStringLiteral("32x"), QStringLiteral("-set"), QStringLiteral("_NET_ACTIVE_WINDOW"), id},
                   environment(), 10000);
}
