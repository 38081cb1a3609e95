// The command line: which argument lists are accepted with which overrides, and the real usage box for the
// rest.
#include "commandline.h"
#include "prefs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <vector>

namespace {

// What the test saw of the modal box shown while parseCommandLine ran.
struct BoxReport
{
    int boxes = 0;
    bool isMessageBox = false;
    bool hasParent = true;
    bool timedOut = false;
    QString text;
    QString title;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::Critical;
    QMessageBox::StandardButtons buttons;
};

// Runs parseCommandLine with argv[0] and args while a timer looks for the modal box, records it and presses
// its OK button. A box that will not close is ended after a few seconds so the test fails instead of hanging.
bool runParser(const QStringList& args, BoxReport* report)
{
    std::vector<QByteArray> storage{QByteArray("korvo-tuio")};
    for (const QString& arg : args)
        storage.push_back(arg.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    QElapsedTimer clock;
    clock.start();
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        auto* box = qobject_cast<QMessageBox*>(modal);
        ++report->boxes;
        report->isMessageBox = box != nullptr;
        report->hasParent = modal->parentWidget() != nullptr;
        report->title = modal->windowTitle();
        if (box) {
            report->text = box->text();
            report->format = box->textFormat();
            report->icon = box->icon();
            report->buttons = box->standardButtons();
        }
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
    return parseCommandLine(static_cast<int>(argv.size()) - 1, argv.data());
}

const QString host = QStringLiteral("tuio host");
const QString port = QStringLiteral("tuio port");
const QString mouse = QStringLiteral("tuio mouse emulation");
const QString hide = QStringLiteral("tuio hide cursor");
const QString apps = QStringLiteral("tuio apps without mouse emulation");
const QString rate = QStringLiteral("tuio send packets at korvo rate");

QStringList words(const char* text)
{
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { prefOverrides.clear(); }

    void parse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QVariantMap>("overrides");

        QTest::newRow("no arguments") << QStringList() << true << QVariantMap();
        QTest::newRow("port and host") << words("-p 4444 -b 10.0.0.5") << true
                                       << QVariantMap{{port, 4444}, {host, QStringLiteral("10.0.0.5")}};
        QTest::newRow("long forms") << words("--bind-address h --port 1 --mouse-emulation on --hide-cursor "
                                             "OFF --no-mouse-in-apps a.exe "
                                             "--use-korvo-rate 1")
                                    << true
                                    << QVariantMap{{host, QStringLiteral("h")},
                                                   {port, 1},
                                                   {mouse, true},
                                                   {hide, false},
                                                   {rate, true},
                                                   {apps, QStringList{QStringLiteral("a.exe")}}};
        QTest::newRow("stream ports") << words("--websocket-port 9000 --tcp-port 3334") << true
                                      << QVariantMap{{QStringLiteral("tuio websocket port"), 9000},
                                                     {QStringLiteral("tuio tcp port"), 3334}};
        QTest::newRow("protocol and source")
            << words("--protocol 2.0 --source table-1") << true
            << QVariantMap{{QStringLiteral("tuio protocol"), QStringLiteral("2.0")},
                           {QStringLiteral("tuio source name"), QStringLiteral("table-1")}};
        QTest::newRow("unknown protocol") << words("--protocol 1.0") << false << QVariantMap();
        QTest::newRow("value after equals sign") << words("--port=4444") << false << QVariantMap();
        QTest::newRow("host is the next argument")
            << words("-b -p 4444") << false << QVariantMap{{host, QStringLiteral("-p")}};
        QTest::newRow("-m ON") << words("-m ON") << true << QVariantMap{{mouse, true}};
        QTest::newRow("-m off") << words("-m off") << true << QVariantMap{{mouse, false}};
        QTest::newRow("-m 1") << words("-m 1") << true << QVariantMap{{mouse, true}};
        QTest::newRow("-m 0") << words("-m 0") << true << QVariantMap{{mouse, false}};
        QTest::newRow("-m 2") << words("-m 2") << false << QVariantMap();
        QTest::newRow("-m yes") << words("-m yes") << false << QVariantMap();
        QTest::newRow("-m true") << words("-m true") << false << QVariantMap();
        QTest::newRow("-m empty") << QStringList{QStringLiteral("-m"), QString()} << false << QVariantMap();
        QTest::newRow("list then switch")
            << words("-n app1 app2 -m 0") << true
            << QVariantMap{{apps, QStringList{QStringLiteral("app1"), QStringLiteral("app2")}},
                           {mouse, false}};
        QTest::newRow("list to the end")
            << words("-m 1 --no-mouse-in-apps b a") << true
            << QVariantMap{{mouse, true}, {apps, QStringList{QStringLiteral("b"), QStringLiteral("a")}}};
        QTest::newRow("empty list") << words("-n -m 0") << true
                                    << QVariantMap{{apps, QStringList()}, {mouse, false}};
        QTest::newRow("-n last") << words("-p 1 -n") << false << QVariantMap{{port, 1}};
        QTest::newRow("-m last") << words("-m") << false << QVariantMap();
        QTest::newRow("-psn skipped") << words("-psn_0_12345 -p 5") << true << QVariantMap{{port, 5}};
        QTest::newRow("-psn alone") << words("-psn") << false << QVariantMap();
        QTest::newRow("-i last") << words("-p 7 -i") << true << QVariantMap{{port, 7}};
        QTest::newRow("--no-icon first")
            << words("--no-icon -c 1 --no-icon") << true << QVariantMap{{hide, true}};
        QTest::newRow("-p abc") << words("-p abc") << true << QVariantMap{{port, 0}};
        QTest::newRow("-p 70000") << words("-p 70000") << true << QVariantMap{{port, 70000}};
        QTest::newRow("-p leading digits") << words("-p 12ab") << true << QVariantMap{{port, 12}};
        QTest::newRow("-p negative") << words("-p -5") << true << QVariantMap{{port, -5}};
        QTest::newRow("-p past int range")
            << words("-p 99999999999") << true << QVariantMap{{port, 2147483647}};
        QTest::newRow("-c 1") << words("-c 1") << true << QVariantMap{{hide, true}};
        QTest::newRow("last host wins")
            << words("-b first -b second") << true << QVariantMap{{host, QStringLiteral("second")}};
        QTest::newRow("-r bad") << words("-p 2 -r on -r maybe") << false
                                << QVariantMap{{port, 2}, {rate, true}};
        QTest::newRow("-h") << words("-h") << false << QVariantMap();
        QTest::newRow("--help after options") << words("-p 1 --help") << false << QVariantMap{{port, 1}};
        QTest::newRow("no dash") << words("plain") << false << QVariantMap();
        QTest::newRow("stray value") << words("-r 1 x") << false << QVariantMap{{rate, true}};
        QTest::newRow("case-sensitive") << words("-M 1") << false << QVariantMap();
        QTest::newRow("unknown long option") << words("--verbose 1") << false << QVariantMap();
    }

    // Accepted lists record exactly the expected overrides, typed; the others show the usage box and return
    // false only after it was closed.
    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, accepted);
        QFETCH(QVariantMap, overrides);

        BoxReport box;
        QCOMPARE(runParser(args, &box), accepted);
        QVERIFY(!box.timedOut);
        if (accepted) {
            QCOMPARE(box.boxes, 0);
        } else {
            QCOMPARE(box.boxes, 1);
            QVERIFY(box.isMessageBox);
            QVERIFY(!box.hasParent);
            QCOMPARE(box.text, usageText());
            QCOMPARE(box.format, Qt::RichText);
            QCOMPARE(box.icon, QMessageBox::NoIcon);
            QCOMPARE(box.title, QString());
            QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        }
        QCOMPARE(prefOverrides.keys(), overrides.keys());
        for (auto it = overrides.constBegin(); it != overrides.constEnd(); ++it) {
            const QVariant actual = prefOverrides.value(it.key());
            QCOMPARE(actual.userType(), it.value().userType());
            QCOMPARE(actual, it.value());
        }
    }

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
        flag = true;
        QCOMPARE(parseBoolOption(text.constData(), &flag), value);
        QVERIFY(flag);
    }

    // The exact text of the box, including the tab in the -r line.
    void usage()
    {
        const QString text = usageText();
        QVERIFY(text.startsWith(QStringLiteral("<pre>Usage:  Korvo TUIO [OPTIONS]\nOptions:\n")));
        QVERIFY(text.endsWith(QStringLiteral(" -h, --help              Displays this message\n</pre>")));
        QVERIFY(text.contains(QStringLiteral(
            "\n -r, --use-korvo-rate\t Specify 1 or 0 to set whether TUIO packets will be sent\n")));
        QCOMPARE(text.count(QLatin1Char('\n')), 18);
        QVERIFY(Qt::mightBeRichText(text));
        // Descriptions and continuation lines start in column 26.
        const QStringList lines = text.mid(5, text.size() - 11).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 18);
        for (const QString& line : lines.mid(2)) {
            if (line.contains(QLatin1Char('\t')))
                continue;
            QVERIFY2(line.size() > 25 && line.at(24) == QLatin1Char(' ') && line.at(25) != QLatin1Char(' '),
                     qPrintable(line));
        }
    }
};

int main(int argc, char** argv)
{
    QTemporaryDir runtimeDir;
    if (!runtimeDir.isValid())
        return 1;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CommandLineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_commandline.moc"
