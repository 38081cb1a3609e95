// The live touch view of tuiomonitor --window: draws what a TUIO client on the port sees, one dot per live
// cursor with its session id and a short trail, in a colour per sender, and per sender the frames per
// second, the last fseq and how many bundles a client that drops late frames would have dropped.
#ifndef KORVO_TOOLS_TOUCHVIEW_H
#define KORVO_TOUCHVIEW_H

#include "TuioMonitor.h"

#include <QColor>
#include <QElapsedTimer>
#include <QMap>
#include <QPointF>
#include <QString>
#include <QVector>
#include <QWidget>

#include <deque>
#include <functional>

class TouchView : public QWidget
{
    Q_OBJECT

public:
    struct SenderState
    {
        QColor color;
        QMap<int, QVector<QPointF>> trails; // per live session id: its positions, newest last (normalised)
        std::deque<qint64> frameTimes;      // milliseconds of the committed cursor frames of the last second
        qint32 lastFseq = 0;
        int late = 0;
    };

    static constexpr int trailLength = 24;
    static constexpr int dotRadius = 9;
    // Height of the text band at the top; the touch area is the rest of the widget.
    static constexpr int headerLineHeight = 18;

    explicit TouchView(QWidget* parent = nullptr);

    // Decodes one datagram from sender ("address:port") as a client would and redraws.
    void feed(const char* data, std::size_t size, const QString& sender);
    // The clock of the frame rate, in milliseconds (tests give their own).
    void setClock(std::function<qint64()> clock);

    const QMap<QString, SenderState>& senders() const { return state; }
    // Frames per second of a sender: its committed cursor frames during the last second.
    int framesPerSecond(const QString& sender) const;
    // The rectangle that stands for the normalised touch area 0..1 on both axes.
    QRect touchArea() const;
    // Where a normalised position is drawn.
    QPoint toWidget(const QPointF& normalised) const;

    QSize sizeHint() const override { return {640, 480}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void expireFrames(SenderState& sender) const;

    TuioMonitor monitor{true};
    QMap<QString, SenderState> state;
    QElapsedTimer elapsed;
    std::function<qint64()> clock;
};

#endif
