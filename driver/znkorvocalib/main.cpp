// znkorvocalib: the driver's calibration tool. While it runs the helper knows it as "Korvo - ZNCALIB" (so the
// program pauses touch forwarding and mouse emulation goes off) and hands on the screens' uncalibrated
// positions. It shows five crosses full screen, fits the affine map from where they were touched to where
// they are, shows the result for a while and, on Keep, stores it in the display's section of znkorvo.ini.
//
// Exit status: 0 stored, 1 nothing stored (cancelled, reverted, no desktop or no helper), 2 bad usage.
#include "calibration.h"
#include "calibrationsession.h"
#include "desktopcheck.h"
#include "home.h"
#include "inistore.h"
#include "protocol.h"
#include "wire.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using znkorvo::CalibrationSession;

const char* kUsage = "Usage: znkorvocalib [--home FOLDER] [--screen NAME] [--display N]\n"
                     "                    [--idle-seconds S] [--result-seconds S]\n"
                     "Calibrates a touch screen: touch the five crosses; Esc cancels.\n"
                     "--screen: the monitor to show the crosses on (default: the primary one).\n"
                     "--display: the display handle to calibrate (default: the first one touched).\n"
                     "--home: the driver home (default: $ZNKORVO_HOME, else ~/.config/znkorvo).\n"
                     "-h, --help: this text. --version: the version.\n"
                     "Exit status: 0 stored, 1 nothing stored, 2 bad usage.\n";

// Feeds the session from the helper's socket, the keyboard, the buttons and a timer, and draws the
// state it is in. An input that changes the session is followed by step(), which applies the
// deadlines and then either announces and repaints or ends the application through finish(). The
// clock starts with the window, so the session's times are milliseconds since then. The descriptor
// is borrowed: main() opens and closes it, and it must stay open as long as the window exists.
class CalibrationWindow : public QWidget
{
public:
    CalibrationWindow(std::string home, int fd, unsigned display, CalibrationSession::Timing timing)
        : home_(std::move(home)), fd_(fd), session_(display, timing, 0)
    {
        clock_.start();
        setWindowTitle(QStringLiteral("Korvo - ZNCALIB"));
        setCursor(Qt::BlankCursor);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        p.setColor(QPalette::WindowText, Qt::black);
        setPalette(p);
        keepButton_ = new QPushButton(QStringLiteral("Keep"), this);
        revertButton_ = new QPushButton(QStringLiteral("Revert"), this);
        connect(keepButton_, &QPushButton::clicked, this, [this] {
            // keep() has to come before step(): the tick() in there would otherwise revert a
            // result whose deadline has just passed.
            session_.keep();
            step();
        });
        connect(revertButton_, &QPushButton::clicked, this, [this] {
            session_.revert();
            step();
        });
        keepButton_->hide();
        revertButton_->hide();
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { readHelper(); });
        // Deadlines pass without any input, so something has to call step() regularly. At 100 ms
        // they are noticed within about a tenth of a second and the countdown on screen stays
        // current.
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] { step(); });
        timer->start(100);
        announce();
    }

    int result() const { return result_; }

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Escape) {
            session_.cancel();
            step();
            return;
        }
        QWidget::keyPressEvent(e);
    }

    void resizeEvent(QResizeEvent*) override
    {
        // The two buttons sit either side of the middle with half a button's width between them.
        // In a 1920x1080 window each is 320x108, with Keep at x 560, Revert at x 1040 and both at
        // y 675.
        const QSize b(std::max(width() / 6, 120), std::max(height() / 10, 60));
        keepButton_->setGeometry(QRect(QPoint(width() / 2 - b.width() - b.width() / 4, height() * 5 / 8), b));
        revertButton_->setGeometry(QRect(QPoint(width() / 2 + b.width() / 4, height() * 5 / 8), b));
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QFont f = font();
        f.setPixelSize(std::max(16, height() / 30));
        p.setFont(f);
        const QRect text(0, height() / 3, width(), height() / 8);
        switch (session_.state()) {
        case CalibrationSession::State::Target: {
            const auto t = CalibrationSession::targetAt(session_.targetIndex());
            const QPointF c(t.x * width(), t.y * height());
            const double r = std::max(20.0, std::min(width(), height()) / 25.0); // a finger's size or more
            p.setPen(QPen(Qt::red, 3));
            p.drawLine(QPointF(c.x() - r, c.y()), QPointF(c.x() + r, c.y()));
            p.drawLine(QPointF(c.x(), c.y() - r), QPointF(c.x(), c.y() + r));
            p.drawEllipse(c, r / 2, r / 2);
            p.setPen(Qt::black);
            p.drawText(text, Qt::AlignCenter,
                       QStringLiteral("Touch the cross (%1 of %2)\nEsc cancels")
                           .arg(session_.targetIndex() + 1)
                           .arg(CalibrationSession::kTargets));
            break;
        }
        case CalibrationSession::State::Rejected:
            p.drawText(text, Qt::AlignCenter,
                       QStringLiteral("That did not work: %1.\nTouch anywhere to try again; Esc cancels")
                           .arg(QString::fromStdString(session_.why())));
            break;
        case CalibrationSession::State::Result: {
            // Rounds up to whole seconds, so 9001 ms shows as 10 and the last millisecond still
            // shows as 1; 0 appears only once the deadline is reached.
            const long long left = (session_.resultLeftMs(clock_.elapsed()) + 999) / 1000;
            p.drawText(
                text, Qt::AlignCenter,
                QStringLiteral("Touches now land under the finger: try it.\nKeep it? Reverting in %1 s")
                    .arg(left));
            // The ring marks where the last lift landed through the new calibration. A negative x
            // means there is nothing to draw, which is also how lastMapped_ starts.
            if (lastMapped_.x() >= 0) {
                p.setPen(QPen(Qt::blue, 3));
                p.drawEllipse(QPointF(lastMapped_.x() * width(), lastMapped_.y() * height()), 12, 12);
            }
            break;
        }
        default:
            break;
        }
    }

private:
    // One line on stdout per step, for whoever started the tool (the tests follow it).
    void announce()
    {
        const auto state = session_.state();
        // The index is compared as well because the five crosses share the state Target.
        // shownState_ and shownIndex_ start as Cancelled and -1, which a new session does not
        // match, so the constructor's call already prints the first target.
        if (state == shownState_ && session_.targetIndex() == shownIndex_)
            return;
        shownState_ = state;
        shownIndex_ = session_.targetIndex();
        const bool result = state == CalibrationSession::State::Result;
        keepButton_->setVisible(result);
        revertButton_->setVisible(result);
        if (state == CalibrationSession::State::Target) {
            const auto t = session_.target();
            std::printf("target %d %.6f %.6f\n", shownIndex_ + 1, t.x, t.y);
        } else if (state == CalibrationSession::State::Rejected) {
            std::printf("rejected %s\n", session_.why().c_str());
        } else if (result) {
            // The centres are printed as fractions of the window, the same scale as the targets.
            // For a 1920x1080 window that is 0.375,0.675 for Keep and 0.625,0.675 for Revert.
            const QRectF k = normalised(keepButton_->geometry()), r = normalised(revertButton_->geometry());
            std::printf("result display=%u matrix=%s keep=%.6f,%.6f revert=%.6f,%.6f\n", session_.display(),
                        znkorvo::formatCalibration(session_.calibration()).c_str(), k.center().x(),
                        k.center().y(), r.center().x(), r.center().y());
        }
        // Into a pipe stdout is normally block buffered, so without the flush a reader would not
        // see the step while the tool waits for the next touch.
        std::fflush(stdout);
    }

    QRectF normalised(const QRect& r) const
    {
        return QRectF(double(r.x()) / width(), double(r.y()) / height(), double(r.width()) / width(),
                      double(r.height()) / height());
    }

    void step()
    {
        // The clock is applied before the state is looked at, so a session whose time has run out
        // ends in this very call instead of being drawn once more.
        session_.tick(clock_.elapsed());
        if (session_.finished()) {
            finish();
            return;
        }
        announce();
        update();
    }

    void finish()
    {
        // step() can come here again before the event loop has stopped, from the timer or from
        // further events in the same message. The flag keeps the result from being stored and
        // reported twice.
        if (done_)
            return;
        done_ = true;
        switch (session_.state()) {
        case CalibrationSession::State::Kept:
            // This is the one path to exit status 0; a failed store() counts as nothing stored,
            // and the other outcomes leave result_ at 1.
            result_ = store() ? 0 : 1;
            break;
        case CalibrationSession::State::Reverted:
            std::printf("reverted: nothing changed\n");
            break;
        default:
            std::printf("cancelled: nothing changed\n");
            break;
        }
        std::fflush(stdout);
        QApplication::exit(result_);
    }

    // Writes two keys to the display's section: a copy of its present "rotation" setting and the
    // matrix as text. The || stops at the first failure, so the matrix is not written when the
    // rotation could not be. By now display() is the touched display even if the session began
    // with 0, since Result is reached only through touches.
    bool store()
    {
        const unsigned display = session_.display();
        znkorvo::SettingsStore settings;
        uint32_t rotation = 0;
        settings.getNumber(home_, display, "rotation", &rotation);
        std::string why;
        const std::string matrix = znkorvo::formatCalibration(session_.calibration());
        // The rotation first: the helper applies the matrix as soon as it sees it.
        if (!settings.set(home_, display, "rotatedcalibration", znkorvo::IniValue::ofNumber(rotation),
                          &why) ||
            !settings.set(home_, display, znkorvo::kCalibrationKey, znkorvo::IniValue::ofText(matrix),
                          &why)) {
            std::fprintf(stderr, "znkorvocalib: cannot store the calibration of display %u: %s\n", display,
                         why.c_str());
            return false;
        }
        std::printf("kept display=%u matrix=%s\n", display, matrix.c_str());
        return true;
    }

    // Drains the socket without blocking, taking each recv() as one whole message. Messages that
    // are too short for a header, or that carry another operation than events, are skipped.
    void readHelper()
    {
        std::string buf(znproto::kMaxMessage, '\0');
        for (;;) {
            const ssize_t n = recv(fd_, &buf[0], buf.size(), MSG_DONTWAIT);
            // EAGAIN means the queue is empty. After EINTR returning is enough too, because the
            // notifier fires again while data is waiting.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (n <= 0) {
                std::fprintf(stderr, "znkorvocalib: lost the connection to znkorvowu\n");
                // A closed socket stays readable, so an enabled notifier would fire over and over.
                // Cancelling then ends the tool, as no more touches can arrive; a session that has
                // already finished keeps its outcome.
                notifier_->setEnabled(false);
                session_.cancel();
                step();
                return;
            }
            znproto::Header h{};
            if (size_t(n) < sizeof h)
                continue;
            std::memcpy(&h, buf.data(), sizeof h);
            if (h.op != znproto::OpEvents)
                continue;
            // The division drops an incomplete event at the end of the message. The events are
            // copied out one by one because their bytes in the buffer need not be aligned for
            // ZnDataEvent.
            const size_t count = (size_t(n) - sizeof h) / sizeof(ZnDataEvent);
            for (size_t i = 0; i < count; ++i) {
                ZnDataEvent e;
                std::memcpy(&e, buf.data() + sizeof h + i * sizeof e, sizeof e);
                handle(e);
            }
        }
    }

    // Turns the event stream into lifts. Position events only update the contact's last known
    // place, and a touch state of zero after a press makes that place count: as a button press in
    // Result, otherwise as a touch for the session.
    void handle(const ZnDataEvent& e)
    {
        // One key for each finger of each display: device 2 with contact 3 gives 2 * 256 + 3 =
        // 515. Keys stay distinct as long as contact is below 256.
        const int key = e.device << 8 | e.contact;
        if (e.type == ZnEventPosition || e.type == ZnEventPositionAlt) {
            // Scales the raw range 0 to 65535 to 0.0 to 1.0, the normalised form that touch() and
            // the calibration work with.
            contacts_[key].x = e.x / 65535.0;
            contacts_[key].y = e.y / 65535.0;
            return;
        }
        if (e.type != ZnEventTouchState)
            return;
        Contact& c = contacts_[key];
        if (e.touchState) {
            c.down = true;
            return;
        }
        // A lift with no press seen before it is dropped, such as that of a finger already down
        // when events began to arrive.
        if (!c.down)
            return;
        c.down = false;
        // Where the finger left the screen: it has settled on the cross by then.
        if (session_.state() == CalibrationSession::State::Result) {
            // The matrix belongs to this display alone, so lifts on another one must not press the
            // buttons.
            if (e.device == session_.display())
                pressAt(c.x, c.y);
        } else {
            session_.touch(e.device, c.x, c.y, clock_.elapsed());
        }
        step();
    }

    // The desktop gets no touches while the tool runs: the buttons answer touches themselves, placed through
    // the new calibration (which also shows it works).
    void pressAt(double x, double y)
    {
        // Takes the raw position and maps it to a window pixel. A mapped (0.375, 0.6875) in a
        // 1920x1080 window is pixel (720, 742), which lies inside Keep. A point outside both
        // buttons only moves the ring, and the caller's step() acts on the decision.
        double nx, ny;
        session_.calibration().apply(x, y, &nx, &ny);
        lastMapped_ = QPointF(nx, ny);
        const QPoint at(int(nx * width()), int(ny * height()));
        if (keepButton_->geometry().contains(at))
            session_.keep();
        else if (revertButton_->geometry().contains(at))
            session_.revert();
    }

    struct Contact
    {
        double x = 0, y = 0;
        bool down = false;
    };

    std::string home_;
    int fd_;
    CalibrationSession session_;
    QElapsedTimer clock_;
    QSocketNotifier* notifier_;
    QPushButton* keepButton_;
    QPushButton* revertButton_;
    // Entries remain after a lift, so a contact keeps its last position until a new one arrives.
    std::map<int, Contact> contacts_;
    QPointF lastMapped_{-1, -1};
    CalibrationSession::State shownState_ = CalibrationSession::State::Cancelled;
    int shownIndex_ = -1;
    bool done_ = false;
    int result_ = 1;
};

int usage(const char* why)
{
    std::fprintf(stderr, "znkorvocalib: %s\n%s", why, kUsage);
    return 2;
}

// Accepts a decimal number within lo to hi and nothing after it. The empty string, "12x" and
// values too large for long are refused, and *out is then left as it was, so the caller's default
// survives.
bool parseNumber(const char* s, long lo, long hi, long* out)
{
    char* end = nullptr;
    // strtol() reports overflow only through errno and never resets it, so an old error would
    // otherwise look like one of this call.
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end || errno || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The tool's own options are read before Qt sees any: Qt would take --display for an X server's name.
    std::string home = znkorvo::defaultHome();
    QString screenName;
    long display = 0, idle = 30, result = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last fails its hasValue test and ends up in the
        // unknown argument branch.
        const bool hasValue = i + 1 < argc;
        const char* value = hasValue ? argv[i + 1] : "";
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("znkorvocalib %s\n", KORVO_VERSION);
            return 0;
        } else if (a == "--home" && hasValue) {
            home = znkorvo::withSlash(value);
        } else if (a == "--screen" && hasValue) {
            screenName = QString::fromLocal8Bit(value);
        } else if (a == "--display" && hasValue) {
            if (!parseNumber(value, 1, 255, &display))
                return usage("--display takes a display handle, 1 to 255");
        } else if (a == "--idle-seconds" && hasValue) {
            if (!parseNumber(value, 1, 3600, &idle))
                return usage("--idle-seconds takes 1 to 3600");
        } else if (a == "--result-seconds" && hasValue) {
            if (!parseNumber(value, 1, 3600, &result))
                return usage("--result-seconds takes 1 to 3600");
        } else {
            return usage(("unknown argument: " + a).c_str());
        }
        // Steps over the value: the branches that get this far have all used one, while the others
        // have returned.
        ++i;
    }
    std::string why;
    // Has to run before QApplication is constructed, since that is where Qt would abort the
    // program.
    if (!znkorvo::desktopReachable(&why)) {
        std::fprintf(stderr, "znkorvocalib: cannot show the crosses: %s\n", why.c_str());
        return 1;
    }
    // Qt gets only the program's name. QApplication keeps referring to both variables, so they
    // have to outlive it, which their declaration ahead of it ensures.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    if (home.empty()) {
        std::fprintf(stderr, "znkorvocalib: no driver home: set ZNKORVO_HOME or HOME\n");
        return 1;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screenName.isEmpty()) {
        // Cleared so that a name matching no screen is told apart from the primary default; the
        // message then lists the names that exist.
        screen = nullptr;
        for (QScreen* s : QGuiApplication::screens())
            if (s->name() == screenName)
                screen = s;
        if (!screen) {
            QStringList names;
            for (QScreen* s : QGuiApplication::screens())
                names << s->name();
            std::fprintf(stderr, "znkorvocalib: no screen %s (there are: %s)\n", qPrintable(screenName),
                         qPrintable(names.join(", ")));
            return 1;
        }
    }
    const int fd = znkorvo::connectHelper(home, 2000);
    if (fd < 0) {
        std::fprintf(stderr, "znkorvocalib: no znkorvowu is running for %s (%s)\n", home.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Known as the running calibration tool for as long as this connection lives, then told every touch.
    znkorvo::Reply reply;
    static const char kName[] = "Korvo - ZNCALIB";
    // The name is sent without its terminating zero, 15 bytes. Only an answer that is ok with
    // value 0 means another calibration is running; if the request itself fails, the two below
    // decide whether the tool can go on.
    if (znkorvo::request(fd, znproto::OpProgramConcurrency, 0, 0, kName, sizeof kName - 1, &reply, 2000) &&
        reply.ok && reply.value == 0) {
        std::fprintf(stderr, "znkorvocalib: a calibration is running already\n");
        ::close(fd);
        return 1;
    }
    // Both requests must succeed, and in this order: calibration is switched on before the
    // subscription starts the flow of events. Each failure closes the connection, which also ends
    // the tool's registration.
    if (!znkorvo::request(fd, znproto::OpCalibration, 1, 1, nullptr, 0, &reply, 2000) || !reply.ok ||
        !znkorvo::request(fd, znproto::OpSubscribe, 0, 0, nullptr, 0, &reply, 2000) || !reply.ok) {
        std::fprintf(stderr, "znkorvocalib: znkorvowu did not take the calibration tool\n");
        ::close(fd);
        return 1;
    }
    CalibrationSession::Timing timing;
    // The options are in seconds and the session counts milliseconds: the default 30 becomes
    // 30000.
    timing.idleMs = idle * 1000;
    timing.resultMs = result * 1000;
    int status = 1;
    {
        // The inner block destroys the window, and its socket notifier with it, before the
        // descriptor is closed below; a notifier must not be left watching a closed descriptor.
        CalibrationWindow window(home, fd, unsigned(display), timing);
        window.setGeometry(screen->geometry());
        window.showFullScreen();
        window.activateWindow();
        status = app.exec();
    }
    ::close(fd);
    return status;
}
