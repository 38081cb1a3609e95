// The settings dialog on a small touch screen (800 x 480, a common 7" panel) under a virtual X server: the
// form scrolls, Save and Cancel stay on the screen. A screenshot of each case goes to the folder named by
// KORVO_SCREENSHOT_DIR (the test's output folder).
#include "SettingsDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

class SmallScreenTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // Six displays with a host each and a long application list: more than 480 pixels of form.
        QByteArray ini =
            "[driver]\ntuio apps without mouse emulation = \"vlc/obs/firefox/chromium/kodi/mpv\"\n";
        for (int display = 1; display <= 6; ++display)
            ini += QStringLiteral("[display %1]\ndevice name = \"Table %1\"\ntuio host = \"192.168.1.%1\"\n"
                                  "tuio port = 333%1\n")
                       .arg(display)
                       .toUtf8();
        QFile file(home.filePath(QStringLiteral("znkorvo.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(ini) == ini.size());
        file.close();
        qputenv("ZNKORVO_HOME", QFile::encodeName(home.path()));
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server of 800 x 480 (run through on_screen_of_size.sh)");
        QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(800, 480));
    }

    void saveAndCancelStayOnTheScreen_data()
    {
        QTest::addColumn<bool>("hostPerDisplay");
        QTest::newRow("one-destination") << false;
        QTest::newRow("destination-per-display") << true;
    }

    void saveAndCancelStayOnTheScreen()
    {
        QFETCH(bool, hostPerDisplay);
        SettingsDialog dialog(nullptr);
        dialog.findChild<QCheckBox*>(QStringLiteral("displaysUseOwnHostsCheckBox"))
            ->setChecked(hostPerDisplay);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QRect screen = dialog.screen()->geometry();
        auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        const auto onScreen = [&screen](const QWidget* widget) {
            return widget->isVisible() &&
                   screen.contains(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
        };
        QTRY_VERIFY_WITH_TIMEOUT(screen.contains(dialog.frameGeometry()), 5000);
        QVERIFY2(onScreen(buttons->button(QDialogButtonBox::Save)),
                 qPrintable(QStringLiteral("dialog at %1,%2 %3x%4")
                                .arg(dialog.x())
                                .arg(dialog.y())
                                .arg(dialog.width())
                                .arg(dialog.height())));
        QVERIFY(onScreen(buttons->button(QDialogButtonBox::Cancel)));
        // The form did not fit: it scrolls, and its last field can be reached.
        auto* area = dialog.findChild<QScrollArea*>(QStringLiteral("settingsScrollArea"));
        QVERIFY(area != nullptr);
        QVERIFY(area->verticalScrollBar()->maximum() > 0);
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        auto* packetRate = dialog.findChild<QWidget*>(QStringLiteral("korvoPacketRateCheckBox"));
        QTRY_VERIFY_WITH_TIMEOUT(area->viewport()->rect().contains(QRect(
                                     packetRate->mapTo(area->viewport(), QPoint(0, 0)), packetRate->size())),
                                 5000);

        const QString folder = qEnvironmentVariable("KORVO_SCREENSHOT_DIR", QDir::tempPath());
        QVERIFY(QDir().mkpath(folder));
        area->verticalScrollBar()->setValue(0);
        QTest::qWait(100); // the repaint after the scroll
        const QString path =
            QDir(folder).filePath(QStringLiteral("settings-800x480-%1.png").arg(QTest::currentDataTag()));
        QVERIFY(dialog.screen()->grabWindow(0).save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }

private:
    QTemporaryDir home;
};

QTEST_MAIN(SmallScreenTest)
#include "tst_settingsdialogsmallscreen.moc"
