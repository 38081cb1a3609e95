/*
 * Turns TUIO datagrams into a live picture of each sender's touches. feed() has the monitor decode
 * a datagram into events and folds them into per-sender state: trails keyed by session id, a late
 * count, the last frame number and recent frame times. It then asks for a repaint, and
 * paintEvent() draws from that state alone, a header line per sender above the touch area. Frame
 * times and the rate computed from them share one replaceable clock.
 */
#include "TouchView.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace {

// Colours of the senders, in the order they are first heard from.
const QColor senderColors[] = {QColor(0, 200, 255), QColor(255, 170, 0), QColor(120, 230, 80),
                               QColor(255, 90, 200)};
const QColor background(24, 26, 32);
const QColor areaColor(36, 40, 50);
const QColor textColor(230, 230, 230);

} // namespace

TouchView::TouchView(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("TUIO monitor"));
    elapsed.start();
    clock = [this] { return elapsed.elapsed(); };
    // The frame rate falls to 0 when a sender goes quiet: redraw now and then even without datagrams.
    auto* refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, QOverload<>::of(&QWidget::update));
    refresh->start(500);
}

// Times already stored came from the old clock and would be compared with the new one, so set it
// before the first feed(). It must hold a callable: feed() and painting call it unchecked.
void TouchView::setClock(std::function<qint64()> newClock)
{
    clock = std::move(newClock);
}

void TouchView::feed(const char* data, std::size_t size, const QString& sender)
{
    const std::vector<TuioMonitorEvent> events = monitor.feed(data, size, sender.toStdString());
    // One reading serves the whole datagram, so frames that arrive together count as simultaneous.
    const qint64 now = clock();
    for (const TuioMonitorEvent& event : events) {
        const QString name = QString::fromStdString(event.sender);
        // The entry is made before the kind is looked at, so even a malformed datagram's event
        // gives its sender a header line. The size before insertion picks the colour: the fifth
        // sender gets 4 % 4 = 0, the first colour again.
        if (!state.contains(name)) {
            SenderState fresh;
            fresh.color = senderColors[state.size() % (sizeof senderColors / sizeof senderColors[0])];
            state.insert(name, fresh);
        }
        SenderState& s = state[name];
        switch (event.kind) {
        case TuioMonitorEvent::Kind::Added:
        case TuioMonitorEvent::Kind::Moved: {
            QVector<QPointF>& trail = s.trails[event.sessionId];
            trail.append(QPointF(event.x, event.y));
            if (trail.size() > trailLength)
                trail.removeFirst();
            break;
        }
        case TuioMonitorEvent::Kind::Removed:
            s.trails.remove(event.sessionId);
            break;
        case TuioMonitorEvent::Kind::Late:
            ++s.late;
            break;
        // Only the trails go; the late count and the frame times carry on.
        case TuioMonitorEvent::Kind::Reset:
            s.trails.clear();
            break;
        case TuioMonitorEvent::Kind::Frame:
            s.lastFseq = event.fseq;
            s.frameTimes.push_back(now);
            break;
        case TuioMonitorEvent::Kind::Malformed:
            break;
        }
        expireFrames(s);
    }
    update();
}

void TouchView::expireFrames(SenderState& sender) const
{
    const qint64 now = clock();
    while (!sender.frameTimes.empty() && now - sender.frameTimes.front() >= 1000)
        sender.frameTimes.pop_front();
}

// Counts without removing, so the rate of a quiet sender still falls at each timed repaint. The
// limit matches expireFrames(): a frame stamped 1000 counts at 1999 and no longer at 2000.
int TouchView::framesPerSecond(const QString& sender) const
{
    const auto it = state.constFind(sender);
    if (it == state.constEnd())
        return 0;
    const qint64 now = clock();
    int count = 0;
    for (qint64 t : it->frameTimes)
        count += now - t < 1000 ? 1 : 0;
    return count;
}

// Leaves one header line more than there are senders, with the "waiting" text counting as one:
// three senders put the top at four line heights. The area moves down as senders join.
QRect TouchView::touchArea() const
{
    const int top = headerLineHeight * (qMax(1, state.size()) + 1);
    return QRect(8, top, qMax(1, width() - 16), qMax(1, height() - top - 8));
}

// Maps 0 to the first pixel and 1 to the last: in an area 101 wide, 0.5 lands 50 pixels from the
// left. Values outside 0..1 are not clamped.
QPoint TouchView::toWidget(const QPointF& normalised) const
{
    const QRect area = touchArea();
    return QPoint(area.left() + qRound(normalised.x() * (area.width() - 1)),
                  area.top() + qRound(normalised.y() * (area.height() - 1)));
}

void TouchView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), background);
    const QRect area = touchArea();
    painter.fillRect(area, areaColor);

    painter.setPen(textColor);
    int line = 1;
    if (state.isEmpty())
        painter.drawText(8, headerLineHeight, QStringLiteral("waiting for TUIO..."));
    for (auto it = state.cbegin(); it != state.cend(); ++it, ++line) {
        painter.setPen(it->color);
        painter.drawText(8, headerLineHeight * line,
                         QStringLiteral("%1   %2 fps   fseq %3   late %4   cursors %5")
                             .arg(it.key())
                             .arg(framesPerSecond(it.key()))
                             .arg(it->lastFseq)
                             .arg(it->late)
                             .arg(it->trails.size()));
    }

    painter.setRenderHint(QPainter::Antialiasing);
    for (const SenderState& s : state) {
        for (auto trail = s.trails.cbegin(); trail != s.trails.cend(); ++trail) {
            const QVector<QPointF>& points = trail.value();
            QColor faded = s.color;
            faded.setAlpha(120);
            painter.setPen(QPen(faded, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            QPainterPath path;
            path.moveTo(toWidget(points.first()));
            for (const QPointF& p : points)
                path.lineTo(toWidget(p));
            painter.drawPath(path);

            const QPoint at = toWidget(points.last());
            painter.setPen(Qt::NoPen);
            painter.setBrush(s.color);
            painter.drawEllipse(at, dotRadius, dotRadius);
            // Without this the next trail's path would be filled with this sender's colour.
            painter.setBrush(Qt::NoBrush);
            painter.setPen(textColor);
            painter.drawText(at + QPoint(dotRadius + 3, -dotRadius), QString::number(trail.key()));
        }
    }
}
