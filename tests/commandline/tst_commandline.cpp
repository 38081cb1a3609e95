// The command line: which argument lists are accepted with which overrides, and the real usage box for the
// rest.
#include "commandline.h"
#include "prefs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

// Each data row is turned into a C argument vector and handed to parseCommandLine while the two
// standard streams are diverted to temporary files and a timer answers the modal box. What came
// back, what was printed, what the box showed and what landed in the global prefOverrides are then
// compared with the row. That map is shared between the parser and the tests, so it is emptied
// after each test function run. main has to prepare the environment before it creates the
// application object. The declaration here lets an outcome travel through a QVariant, which the
// test table needs.
Q_DECLARE_METATYPE(CommandLineOutcome)

namespace {

// What the test saw of the modal box shown while parseCommandLine ran.
struct BoxReport
{
    // Counts timer ticks that found a modal widget, so a box still open after its OK button was
    // clicked pushes this above 1.
    int boxes = 0;
    bool isMessageBox = false;
    // This, the format and the icon start at values parse() does not accept for a box, so one that
    // was never recorded cannot pass by default.
    bool hasParent = true;
    bool timedOut = false;
    QString text;
    QString title;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::Critical;
    QMessageBox::StandardButtons buttons;
    // What the parser wrote to the terminal meanwhile.
    QString out;
    QString err;
};

// Collects what is written to one file descriptor (1 or 2) from construction until finish().
class Capture
{
public:
    // If the temporary file or the duplicate cannot be made, the descriptor stays as it was and
    // finish() returns an empty string.
    explicit Capture(int fd) : fd(fd)
    {
        // Text still buffered from before must go to the real destination; flushed later, it would
        // be counted as the parser's output.
        std::fflush(nullptr);
        file = std::tmpfile();
        saved = ::dup(fd);
        if (file != nullptr && saved >= 0)
            ::dup2(::fileno(file), fd);
    }
    // Restores the descriptor if finish() was not called; after an explicit finish() the null file
    // makes this a no-op.
    ~Capture() { finish(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // Puts the descriptor back, then reads the temporary file. It can be called again: later calls
    // return the text already collected.
    QString finish()
    {
        if (file == nullptr)
            return QString::fromLocal8Bit(text.data(), int(text.size()));
        // Must come before the descriptor is switched back, or buffered output would reach the
        // terminal instead of the file.
        std::fflush(nullptr);
        if (saved >= 0) {
            ::dup2(saved, fd);
            ::close(saved);
        }
        // The redirected descriptor shares its file offset with this stream, so after the writes
        // the position is at the end and a read would find nothing.
        std::rewind(file);
        char chunk[512];
        std::size_t n = 0;
        // With an item size of 1 the result is a byte count, so a short last chunk is appended at
        // its true length: 1300 bytes arrive as 512, 512 and 276.
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, n);
        std::fclose(file);
        file = nullptr;
        return QString::fromLocal8Bit(text.data(), int(text.size()));
    }

private:
    int fd;
    // Null once the text has been collected, or if no temporary file could be created.
    std::FILE* file = nullptr;
    int saved = -1;
    std::string text;
};

// The form expected on the terminal: the same text as in the box with only the pre tags taken out.
QString plainUsage()
{
    return usageText().remove(QStringLiteral("<pre>")).remove(QStringLiteral("</pre>"));
}

// Runs parseCommandLine with argv[0] and args while a timer looks for the modal box, records it and presses
// its OK button. A box that will not close is ended after a few seconds so the test fails instead of hanging.
CommandLineOutcome runParser(const QStringList& args, BoxReport* report)
{
    // Owns the bytes that argv points into, so it has to live until the parser has returned.
    std::vector<QByteArray> storage{QByteArray("korvo-tuio")};
    for (const QString& arg : args)
        storage.push_back(arg.toLocal8Bit());
    std::vector<char*> argv;
    // By reference, because data() of a loop copy would point into memory freed at the end of the
    // iteration.
    for (QByteArray& arg : storage)
        argv.push_back(arg.data());
    // A C argument vector ends in a null pointer that argc leaves out: "-m 0" makes four entries
    // here and an argc of 3.
    argv.push_back(nullptr);

    QElapsedTimer clock;
    clock.start();
    // A modal box runs its own event loop inside parseCommandLine, and that loop is what fires
    // this timer. It therefore has to be started before the call, which does not return while the
    // box is open.
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        auto* box = qobject_cast<QMessageBox*>(modal);
        ++report->boxes;
        // For another kind of widget the cast gives null, and the text, format, icon and buttons
        // keep their defaults.
        report->isMessageBox = box != nullptr;
        report->hasParent = modal->parentWidget() != nullptr;
        report->title = modal->windowTitle();
        if (box) {
            report->text = box->text();
            report->format = box->textFormat();
            report->icon = box->icon();
            report->buttons = box->standardButtons();
        }
        // Measured from before the parse, in milliseconds. A dialog is ended through done(), which
        // does not depend on its buttons working.
        if (clock.elapsed() > 5000) {
            report->timedOut = true;
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->done(0);
            else
                modal->close();
        } else if (box && box->button(QMessageBox::Ok)) {
            box->button(QMessageBox::Ok)->click();
        }
    });
    watcher.start();
    Capture out(1);
    Capture err(2);
    const CommandLineOutcome outcome = parseCommandLine(static_cast<int>(argv.size()) - 1, argv.data());
    // Qt Test's own lines (a toolkit warning it logs) share the streams; they are not the parser's.
    const QRegularExpression testLog(QStringLiteral("^Q(WARN|DEBUG|INFO|SYSTEM) *:[^\n]*\n"),
                                     QRegularExpression::MultilineOption);
    // Both streams are restored before returning, so a failed comparison in the caller is printed
    // to the real terminal. In multiline mode the pattern matches at each line start and takes the
    // newline too: "QWARN  : x\nUsage\n" becomes "Usage\n".
    report->err = err.finish().remove(testLog);
    report->out = out.finish().remove(testLog);
    return outcome;
}

// Keys under which the parsed values are expected in prefOverrides; the option spellings differ
// from them, for example -c sets the hide key.
const QString host = QStringLiteral("tuio host");
const QString port = QStringLiteral("tuio port");
const QString mouse = QStringLiteral("tuio mouse emulation");
const QString hide = QStringLiteral("tuio hide cursor");
const QString apps = QStringLiteral("tuio apps without mouse emulation");
const QString rate = QStringLiteral("tuio send packets at korvo rate");

// Empty parts are dropped, so an empty argument cannot be written this way; rows that need one
// build their list by hand.
QStringList words(const char* text)
{
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each data row. The checks compare the complete key list, so an
    // override left from one row could fail the next.
    void cleanup() { prefOverrides.clear(); }

    // Column names and types must match the QFETCH calls in parse(). An empty problem with an
    // outcome other than Run means the help case.
    void parse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<CommandLineOutcome>("outcome");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QVariantMap>("overrides");
        const auto run = CommandLineOutcome::Run;
        const auto invalid = CommandLineOutcome::Invalid;
        const auto help = CommandLineOutcome::Help;
        const QString none;

        QTest::newRow("no arguments") << QStringList() << run << none << QVariantMap();
        // The port is expected as an int and the host as a string, since parse() compares the
        // stored types too.
        QTest::newRow("port and host") << words("-p 4444 -b 10.0.0.5") << run << none
                                       << QVariantMap{{port, 4444}, {host, QStringLiteral("10.0.0.5")}};
        QTest::newRow("long forms") << words("--bind-address h --port 1 --mouse-emulation on --hide-cursor "
                                             "OFF --no-mouse-in-apps a.exe "
                                             "--use-korvo-rate 1")
                                    << run << none
                                    << QVariantMap{{host, QStringLiteral("h")},
                                                   {port, 1},
                                                   {mouse, true},
                                                   {hide, false},
                                                   {rate, true},
                                                   {apps, QStringList{QStringLiteral("a.exe")}}};
        // Option names are matched whole, so the equals sign is part of an unknown name and no
        // port is recorded.
        QTest::newRow("value after equals sign")
            << words("--port=4444") << invalid << QStringLiteral("unknown option --port=4444")
            << QVariantMap();
        // Options before the mistake keep their effect: port 5 stays recorded although the list is
        // refused.
        QTest::newRow("unknown option") << words("-p 5 --bogus") << invalid
                                        << QStringLiteral("unknown option --bogus") << QVariantMap{{port, 5}};
        QTest::newRow("stream ports") << words("--websocket-port 9000 --tcp-port 3334") << run << none
                                      << QVariantMap{{QStringLiteral("tuio websocket port"), 9000},
                                                     {QStringLiteral("tuio tcp port"), 3334}};
        // Zero is accepted for the stream ports, whereas -p starts at 1.
        QTest::newRow("stream port off")
            << words("--tcp-port 0") << run << none << QVariantMap{{QStringLiteral("tuio tcp port"), 0}};
        QTest::newRow("stream port out of range")
            << words("--websocket-port 70000") << invalid
            << QStringLiteral("port 70000 is not between 0 and 65535") << QVariantMap();
        QTest::newRow("protocol and source")
            << words("--protocol 2.0 --source table-1") << run << none
            << QVariantMap{{QStringLiteral("tuio protocol"), QStringLiteral("2.0")},
                           {QStringLiteral("tuio source name"), QStringLiteral("table-1")}};
        QTest::newRow("unknown protocol")
            << words("--protocol 1.0") << invalid
            << QStringLiteral("option --protocol takes 1.1 or 2.0, not \"1.0\"") << QVariantMap();
        // An option that takes a value consumes the next word even if it starts with a dash. Here
        // -p becomes the host, which leaves 4444 as a stray argument.
        QTest::newRow("host is the next argument")
            << words("-b -p 4444") << invalid << QStringLiteral("unexpected argument 4444")
            << QVariantMap{{host, QStringLiteral("-p")}};
        QTest::newRow("-m ON") << words("-m ON") << run << none << QVariantMap{{mouse, true}};
        QTest::newRow("-m off") << words("-m off") << run << none << QVariantMap{{mouse, false}};
        QTest::newRow("-m 1") << words("-m 1") << run << none << QVariantMap{{mouse, true}};
        QTest::newRow("-m 0") << words("-m 0") << run << none << QVariantMap{{mouse, false}};
        QTest::newRow("-m 2") << words("-m 2") << invalid
                              << QStringLiteral("option -m takes 1, 0, on or off, not \"2\"")
                              << QVariantMap();
        QTest::newRow("-m yes") << words("-m yes") << invalid
                                << QStringLiteral("option -m takes 1, 0, on or off, not \"yes\"")
                                << QVariantMap();
        QTest::newRow("-m true") << words("-m true") << invalid
                                 << QStringLiteral("option -m takes 1, 0, on or off, not \"true\"")
                                 << QVariantMap();
        QTest::newRow("-m empty") << QStringList{QStringLiteral("-m"), QString()} << invalid
                                  << QStringLiteral("option -m takes 1, 0, on or off, not \"\"")
                                  << QVariantMap();
        // The list collects words until one starts with a dash, so -m ends it and is parsed as an
        // option again.
        QTest::newRow("list then switch")
            << words("-n app1 app2 -m 0") << run << none
            << QVariantMap{{apps, QStringList{QStringLiteral("app1"), QStringLiteral("app2")}},
                           {mouse, false}};
        // The names keep the order in which they were given, b before a.
        QTest::newRow("list to the end")
            << words("-m 1 --no-mouse-in-apps b a") << run << none
            << QVariantMap{{mouse, true}, {apps, QStringList{QStringLiteral("b"), QStringLiteral("a")}}};
        // Another option directly after -n gives an empty list that is still recorded as an
        // override, unlike -n as the very last word, which is refused.
        QTest::newRow("empty list") << words("-n -m 0") << run << none
                                    << QVariantMap{{apps, QStringList()}, {mouse, false}};
        QTest::newRow("-n last") << words("-p 1 -n") << invalid << QStringLiteral("option -n needs a value")
                                 << QVariantMap{{port, 1}};
        QTest::newRow("-m last") << words("-m") << invalid << QStringLiteral("option -m needs a value")
                                 << QVariantMap();
        QTest::newRow("-p last") << words("-p") << invalid << QStringLiteral("option -p needs a value")
                                 << QVariantMap();
        // Only the form with the underscore suffix is passed over; the bare word is an unknown
        // option.
        QTest::newRow("-psn skipped") << words("-psn_0_12345 -p 5") << run << none << QVariantMap{{port, 5}};
        QTest::newRow("-psn alone") << words("-psn") << invalid << QStringLiteral("unknown option -psn")
                                    << QVariantMap();
        // This option takes no value, so it may come last, and it records no override.
        QTest::newRow("-i last") << words("-p 7 -i") << run << none << QVariantMap{{port, 7}};
        QTest::newRow("--no-icon first")
            << words("--no-icon -c 1 --no-icon") << run << none << QVariantMap{{hide, true}};
        QTest::newRow("-p 65535") << words("-p 65535") << run << none << QVariantMap{{port, 65535}};
        // The value -5 is taken as the port despite its dash, and 99999999999, too large for a
        // 32-bit int, is still reported as out of range instead of not a number.
        for (const char* bad : {"0", "70000", "-5", "99999999999"}) {
            QTest::newRow(qPrintable(QStringLiteral("-p '%1'").arg(QLatin1String(bad))))
                << QStringList{QStringLiteral("-p"), QLatin1String(bad)} << invalid
                << QStringLiteral("port %1 is not between 1 and 65535").arg(QLatin1String(bad))
                << QVariantMap();
        }
        // The whole word must be an integer. For the empty word the message has two spaces in a
        // row: "port  is not a number".
        for (const char* bad : {"abc", "12ab", "", "1.5"}) {
            QTest::newRow(qPrintable(QStringLiteral("-p '%1'").arg(QLatin1String(bad))))
                << QStringList{QStringLiteral("-p"), QLatin1String(bad)} << invalid
                << QStringLiteral("port %1 is not a number").arg(QLatin1String(bad)) << QVariantMap();
        }
        QTest::newRow("stream port not a number")
            << words("--tcp-port x") << invalid << QStringLiteral("port x is not a number") << QVariantMap();
        QTest::newRow("-c 1") << words("-c 1") << run << none << QVariantMap{{hide, true}};
        QTest::newRow("last host wins")
            << words("-b first -b second") << run << none << QVariantMap{{host, QStringLiteral("second")}};
        // The failing second -r does not undo the first, so the rate stays true.
        QTest::newRow("-r bad") << words("-p 2 -r on -r maybe") << invalid
                                << QStringLiteral("option -r takes 1, 0, on or off, not \"maybe\"")
                                << QVariantMap{{port, 2}, {rate, true}};
        QTest::newRow("-h") << words("-h") << help << none << QVariantMap();
        QTest::newRow("--help after options")
            << words("-p 1 --help") << help << none << QVariantMap{{port, 1}};
        QTest::newRow("no dash") << words("plain") << invalid << QStringLiteral("unexpected argument plain")
                                 << QVariantMap();
        QTest::newRow("stray value") << words("-r 1 x") << invalid << QStringLiteral("unexpected argument x")
                                     << QVariantMap{{rate, true}};
        QTest::newRow("case-sensitive")
            << words("-M 1") << invalid << QStringLiteral("unknown option -M") << QVariantMap();
        QTest::newRow("unknown long option")
            << words("--verbose 1") << invalid << QStringLiteral("unknown option --verbose") << QVariantMap();
    }

    // Accepted lists record exactly the expected overrides, typed; --help shows the usage box, and an
    // invalid list the usage box after a line that names the bad argument; both return only after it was
    // closed.
    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(CommandLineOutcome, outcome);
        QFETCH(QString, problem);
        QFETCH(QVariantMap, overrides);

        BoxReport box;
        QCOMPARE(runParser(args, &box), outcome);
        QVERIFY(!box.timedOut);
        if (outcome == CommandLineOutcome::Run) {
            QCOMPARE(box.boxes, 0);
            QCOMPARE(box.out, QString());
            QCOMPARE(box.err, QString());
        } else {
            // The terminal gets the usage as well as the box: --help on the standard output, a mistake
            // and the usage on the error stream.
            if (problem.isEmpty()) {
                QCOMPARE(box.out, plainUsage());
                QCOMPARE(box.err, QString());
            } else {
                QCOMPARE(box.out, QString());
                QCOMPARE(box.err,
                         QStringLiteral("korvo-tuio: ") + problem + QLatin1Char('\n') + plainUsage());
            }
            // One tick saw the box, so the first click on OK closed it.
            QCOMPARE(box.boxes, 1);
            QVERIFY(box.isMessageBox);
            QVERIFY(!box.hasParent);
            QCOMPARE(box.text, problem.isEmpty() ? usageText() : usageText(problem));
            // The box holds HTML, so the quotes in a message such as not "2" are escaped there
            // while the terminal shows them raw. For help the comparison is reversed: the text
            // must not begin with an empty paragraph.
            QVERIFY(box.text.startsWith(QStringLiteral("<p>") + problem.toHtmlEscaped() +
                                        QStringLiteral("</p>")) == !problem.isEmpty());
            QCOMPARE(box.format, Qt::RichText);
            QCOMPARE(box.icon, QMessageBox::NoIcon);
            QCOMPARE(box.title, QString());
            QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        }
        // Comparing whole key lists catches both missing and extra overrides, so the loop below
        // can walk the expected map alone.
        QCOMPARE(prefOverrides.keys(), overrides.keys());
        for (auto it = overrides.constBegin(); it != overrides.constEnd(); ++it) {
            const QVariant actual = prefOverrides.value(it.key());
            // Checked separately because QVariant may convert when comparing: an int 1 can equal a
            // bool true.
            QCOMPARE(actual.userType(), it.value().userType());
            QCOMPARE(actual, it.value());
        }
    }

    // Rejected texts are expected to give false as well, so only the flag tells "2" from "0".
    void parseBool_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("value");
        QTest::addColumn<bool>("invalid");
        QTest::newRow("on") << QByteArray("on") << true << false;
        QTest::newRow("oN") << QByteArray("oN") << true << false;
        QTest::newRow("OFF") << QByteArray("OFF") << false << false;
        QTest::newRow("1") << QByteArray("1") << true << false;
        QTest::newRow("0") << QByteArray("0") << false << false;
        QTest::newRow("2") << QByteArray("2") << false << true;
        QTest::newRow("-1") << QByteArray("-1") << false << true;
        QTest::newRow("empty") << QByteArray("") << false << true;
        QTest::newRow("true") << QByteArray("true") << false << true;
        QTest::newRow("1x") << QByteArray("1x") << false << true;
    }

    // The switch values; a set invalid flag is never cleared.
    void parseBool()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, value);
        QFETCH(bool, invalid);
        bool flag = false;
        QCOMPARE(parseBoolOption(text.constData(), &flag), value);
        QCOMPARE(flag, invalid);
        // A flag set beforehand must not change the returned value either: "on" still gives true.
        flag = true;
        QCOMPARE(parseBoolOption(text.constData(), &flag), value);
        QVERIFY(flag);
    }

    // --settings takes no value and overrides nothing; each parse starts without it.
    void settingsFlag()
    {
        BoxReport box;
        QCOMPARE(runParser(words("-p 3 --settings -m 0"), &box), CommandLineOutcome::Run);
        QVERIFY(settingsRequested());
        // The keys come in sorted order, not argument order, so mouse emulation precedes port
        // although -p was given first.
        QCOMPARE(prefOverrides.keys(),
                 (QStringList{QStringLiteral("tuio mouse emulation"), QStringLiteral("tuio port")}));
        QCOMPARE(runParser(words("-p 3"), &box), CommandLineOutcome::Run);
        QVERIFY(!settingsRequested());
    }

    // The exact text of the box, including the tab in the -r line.
    void usage()
    {
        const QString text = usageText();
        QVERIFY(text.startsWith(QStringLiteral("<pre>Usage:  Korvo TUIO [OPTIONS]\nOptions:\n")));
        QVERIFY(text.endsWith(QStringLiteral(" -h, --help              Displays this message\n</pre>")));
        QVERIFY(text.contains(QStringLiteral(
            "\n -r, --use-korvo-rate\t Specify 1 or 0 to set whether TUIO packets will be sent\n")));
        // Two heading lines and 17 lines below them, each ended by a newline.
        QCOMPARE(text.count(QLatin1Char('\n')), 19);
        QVERIFY(Qt::mightBeRichText(text));
        // Descriptions and continuation lines start in column 26.
        const QStringList lines = text.mid(5, text.size() - 11).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The cut removes the 5 characters of the opening tag and the 6 of the closing one. As
        // empty parts are skipped, 19 lines from 19 newlines also proves that none is blank.
        QCOMPARE(lines.size(), 19);
        for (const QString& line : lines.mid(2)) {
            // Character positions are not columns here. The 21 characters before the tab carry it
            // to column 24 with stops every 8, and the space after it puts the text in column 26
            // as well.
            if (line.contains(QLatin1Char('\t')))
                continue;
            // Indexes count from 0, so 24 is column 25, the last blank, and 25 is column 26. The
            // length test comes first because at() must not go past the end.
            QVERIFY2(line.size() > 25 && line.at(24) == QLatin1Char(' ') && line.at(25) != QLatin1Char(' '),
                     qPrintable(line));
        }
    }
};

int main(int argc, char** argv)
{
    // Lives until main returns and then removes the directory with its contents.
    QTemporaryDir runtimeDir;
    if (!runtimeDir.isValid())
        return 1;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    // A platform chosen by the caller is kept. Otherwise the boxes are drawn offscreen, so no
    // display is needed; QApplication reads this in its constructor, so it must be set before.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CommandLineTest test;
    // The result is the number of failed tests, so the process exits with 0 only if none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_commandline.moc"
