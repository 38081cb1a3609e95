// The settings dialog next to the application list: on a GNOME Wayland session whose shell runs no extension
// of ours it names the command that enables it; with the extension, it says nothing. A stand-in shell on a
// private session bus; the dialog against the driver stand-in.
#include "ProcessQueries.h"
#include "SettingsDialog.h"
#include "ProgramRun.h"
#include "StandInShell.h"
#include "driver_test_support.h"

#include <QGroupBox>
#include <QLabel>
#include <QtTest>

#include <memory>

namespace {
QString busAddress;
} // namespace

class TestGnomeAdvice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(!busAddress.isEmpty());
        QVERIFY(driver.ok());
        QVERIFY2(driver.startHelper(), driver.helperLog().c_str());
    }

    void settingsDialog_data()
    {
        QTest::addColumn<bool>("extension");
        QTest::newRow("GNOME 43 without the extension") << false;
        QTest::newRow("the extension runs") << true;
    }
    void settingsDialog()
    {
        QFETCH(bool, extension);
        BusClient shell(busAddress, QStringLiteral("shell"));
        QVERIFY(shell.own("org.gnome.Shell"));
        if (extension)
            QVERIFY(shell.own("org.korvo.TuioFocus"));
        // The program's once-a-second question, until the source has seen this shell.
        const QString command = QStringLiteral("gnome-extensions enable korvo-tuio-legacy@korvo-tuio.org");
        const QDeadlineTimer deadline(10000);
        while (QString::fromStdString(frontWindowSourceAdvice()).contains(command) == extension &&
               !deadline.hasExpired()) {
            frontApplicationNames();
            QTest::qWait(50);
        }
        SettingsDialog dialog(nullptr);
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("frontWindowAdviceLabel"));
        if (extension) {
            QVERIFY(!label);
            return;
        }
        QVERIFY(label);
        QVERIFY2(label->text().contains(QLatin1Char('"') + command + QLatin1Char('"')),
                 qPrintable(label->text()));
        QCOMPARE(label->parentWidget(),
                 dialog.findChild<QGroupBox*>(QStringLiteral("mouseEmulationGroupBox")));
    }

private:
    korvo_test::DriverFixture driver;
};

int main(int argc, char** argv)
{
    // Only Wayland sessions hide native windows.
    qputenv("WAYLAND_DISPLAY", "wayland-korvo-none");
    // A bus of the test's own, the process's session bus before anything connects to one.
    PrivateSessionBus bus;
    QString error;
    if (!bus.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    busAddress = bus.address;
    QApplication app(argc, argv);
    TestGnomeAdvice test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gnomeadvice.moc"
