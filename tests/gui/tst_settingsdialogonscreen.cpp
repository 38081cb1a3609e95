// The settings dialog on a real screen size under a virtual X server (run through on_screen_of_size.sh): on
// 800 x 480, a common 7" panel, the form scrolls and Save and Cancel stay on the screen; on 1280 x 800 it
// opens at its full size, nothing scrolled or cut. On both the first field has the focus and Tab walks the
// fields as shown. A screenshot of each case goes to the folder named by KORVO_SCREENSHOT_DIR.
#include "SettingsDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

QString describe(const QWidget* widget)
{
    if (widget == nullptr)
        return QStringLiteral("(none)");
    const QString name = widget->objectName();
    return name.isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : name;
}

QStringList describe(const QList<QWidget*>& widgets)
{
    QStringList names;
    for (const QWidget* widget : widgets)
        names << describe(widget);
    return names;
}

// Where the keyboard works in widget, in the coordinates of viewport: its text cursor or current item where
// it has one (as the scroll area takes it), else the whole widget.
QRect keyboardSpot(QWidget* widget, QWidget* viewport)
{
    const QRect spot = widget->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    const QRect plain = widget->QWidget::inputMethodQuery(Qt::ImCursorRectangle).toRect();
    return spot != plain ? QRect(widget->mapTo(viewport, spot.topLeft()), spot.size())
                         : QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
}

} // namespace

class ScreenSizeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // Three displays with a host each and a long application list.
        QByteArray ini =
            "[driver]\ntuio apps without mouse emulation = \"vlc/obs/firefox/chromium/kodi/mpv\"\n";
        for (int display = 1; display <= 3; ++display)
            ini += QStringLiteral("[display %1]\ndevice name = \"Table %1\"\ntuio host = \"192.168.1.%1\"\n"
                                  "tuio port = 333%1\n")
                       .arg(display)
                       .toUtf8();
        QFile file(home.filePath(QStringLiteral("znkorvo.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(ini) == ini.size());
        file.close();
        qputenv("ZNKORVO_HOME", QFile::encodeName(home.path()));
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs a virtual X server of a given size (run through on_screen_of_size.sh)");
        const QSize size = QGuiApplication::primaryScreen()->geometry().size();
        QVERIFY2(size == QSize(800, 480) || size == QSize(1280, 800),
                 qPrintable(QStringLiteral("a screen of %1x%2").arg(size.width()).arg(size.height())));
        small = size.height() < 800;
    }

    void fitsTheScreen_data() { pages(); }

    // Where the screen has room for the whole form (1280 x 800, one destination), no scroll bar and nothing
    // cut, the button row at the bottom edge; where it has not, the dialog takes the screen's height, the
    // form scrolls and the buttons stay in sight.
    void fitsTheScreen()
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
        const QString geometry = QStringLiteral("dialog at %1,%2 %3x%4")
                                     .arg(dialog.x())
                                     .arg(dialog.y())
                                     .arg(dialog.width())
                                     .arg(dialog.height());
        QTRY_VERIFY_WITH_TIMEOUT(screen.contains(dialog.frameGeometry()), 5000);
        QVERIFY2(onScreen(buttons->button(QDialogButtonBox::Save)), qPrintable(geometry));
        QVERIFY(onScreen(buttons->button(QDialogButtonBox::Cancel)));
        QVERIFY(onScreen(dialog.findChild<QWidget*>(QStringLiteral("uninstallButton"))));
        // Nothing below the button row but the dialog's margin.
        const int belowButtons = dialog.height() - buttons->mapTo(&dialog, QPoint(0, buttons->height())).y();
        QVERIFY2(belowButtons <= dialog.layout()->contentsMargins().bottom() + 1,
                 qPrintable(geometry + QStringLiteral(", %1 pixels below the buttons").arg(belowButtons)));

        auto* area = dialog.findChild<QScrollArea*>(QStringLiteral("settingsScrollArea"));
        QVERIFY(area != nullptr);
        QWidget* contents = area->widget();
        // Never cut at the side.
        QCOMPARE(area->horizontalScrollBar()->maximum(), 0);
        QVERIFY2(contents->width() >= contents->minimumSizeHint().width(), qPrintable(geometry));
        // The form at its full size, with the dialog's margins and button row, and a title bar's height.
        const int wanted = dialog.sizeHint().height() +
                           dialog.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &dialog);
        const bool room = wanted <= dialog.screen()->availableGeometry().height();
        // 800 x 480 has room for neither page, and scrolls; 1280 x 800 has room for the one destination's.
        if (small)
            QVERIFY2(!room && area->verticalScrollBar()->maximum() > 0, qPrintable(geometry));
        else if (!hostPerDisplay)
            QVERIFY2(room, qPrintable(geometry));
        if (room) {
            QVERIFY2(area->verticalScrollBar()->maximum() == 0 && !area->verticalScrollBar()->isVisible(),
                     qPrintable(geometry));
            QVERIFY2(contents->height() >= contents->sizeHint().height() &&
                         contents->width() >= contents->sizeHint().width(),
                     qPrintable(geometry));
        } else {
            // Below its full size the form first gives up its slack, down to its least size; then it scrolls.
            QVERIFY2(area->verticalScrollBar()->maximum() > 0 ||
                         contents->height() >= contents->minimumSizeHint().height(),
                     qPrintable(geometry));
            // As tall as the screen lets it be.
            QVERIFY2(dialog.frameGeometry().height() +
                             dialog.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &dialog) >=
                         dialog.screen()->availableGeometry().height(),
                     qPrintable(geometry));
        }
        // Every field can be brought into sight, down to the last.
        for (const char* name : {"appPlusButton", "appMinusButton", "korvoPacketRateCheckBox"}) {
            auto* field = dialog.findChild<QWidget*>(QString::fromLatin1(name));
            area->ensureWidgetVisible(field, 0, 0);
            QTRY_VERIFY2_WITH_TIMEOUT(area->viewport()->rect().contains(
                                          QRect(field->mapTo(area->viewport(), QPoint(0, 0)), field->size())),
                                      qPrintable(geometry + QStringLiteral(": %1 is cut").arg(name)), 5000);
        }

        const QString folder = qEnvironmentVariable("KORVO_SCREENSHOT_DIR", QDir::tempPath());
        QVERIFY(QDir().mkpath(folder));
        area->verticalScrollBar()->setValue(0);
        QTest::qWait(100); // the repaint after the scroll
        const QString path = QDir(folder).filePath(QStringLiteral("settings-%1x%2-%3.png")
                                                       .arg(screen.width())
                                                       .arg(screen.height())
                                                       .arg(QTest::currentDataTag()));
        QVERIFY(dialog.screen()->grabWindow(0).save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }

    void keyboardWalksTheFields_data() { pages(); }

    // The first field has the focus; each Tab goes to the next field as shown (the fields of the page in
    // view, then the button row from left to right), and that field is scrolled into sight.
    void keyboardWalksTheFields()
    {
        QFETCH(bool, hostPerDisplay);
        SettingsDialog dialog(nullptr);
        const auto field = [&dialog](const char* name) {
            return dialog.findChild<QWidget*>(QString::fromLatin1(name));
        };
        static_cast<QCheckBox*>(field("displaysUseOwnHostsCheckBox"))->setChecked(hostPerDisplay);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QTRY_COMPARE_WITH_TIMEOUT(describe(QApplication::focusWidget()),
                                  QStringLiteral("displaysUseOwnHostsCheckBox"), 5000);

        QList<QWidget*> expected{field("displaysUseOwnHostsCheckBox")};
        if (hostPerDisplay) {
            // A host and a port per display, in the rows' order.
            QList<QLineEdit*> rows = field("tuioIndividualScrollAreaContents")->findChildren<QLineEdit*>();
            QCOMPARE(rows.size(), 6);
            std::sort(rows.begin(), rows.end(), [](const QWidget* a, const QWidget* b) {
                const QPoint pa = a->mapTo(a->window(), QPoint()), pb = b->mapTo(b->window(), QPoint());
                return std::make_pair(pa.y(), pa.x()) < std::make_pair(pb.y(), pb.x());
            });
            for (QLineEdit* edit : qAsConst(rows))
                expected << edit;
        } else {
            expected << field("tuioHostLineEdit") << field("tuioPortLineEdit");
        }
        // The minus button is on once the list, taking the focus, has a current application.
        for (const char* name :
             {"webSocketPortLineEdit", "tcpPortLineEdit", "listenAddressLineEdit", "protocolComboBox",
              "sourceNameLineEdit", "webSocketOriginsLineEdit", "mouseEmulationCheckBox", "appListWidget",
              "appPlusButton", "appMinusButton", "korvoPacketRateCheckBox", "uninstallButton"})
            expected << field(name);
        QList<QAbstractButton*> buttons = dialog.findChild<QDialogButtonBox*>()->buttons();
        std::sort(buttons.begin(), buttons.end(),
                  [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
        for (QAbstractButton* button : qAsConst(buttons))
            expected << button;
        expected << expected.first(); // round again

        auto* area = dialog.findChild<QScrollArea*>(QStringLiteral("settingsScrollArea"));
        QList<QWidget*> walked{QApplication::focusWidget()};
        for (int step = 1; step < expected.size(); ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            walked << now;
            if (now == nullptr || now != expected[step])
                break;
            if (area->isAncestorOf(now)) {
                QTRY_VERIFY2_WITH_TIMEOUT(
                    area->viewport()->rect().contains(keyboardSpot(now, area->viewport())),
                    qPrintable(describe(now) + QStringLiteral(" is out of sight")), 5000);
            }
        }
        QVERIFY2(walked == expected,
                 qPrintable(QStringLiteral("Tab walked %1\ninstead of %2")
                                .arg(describe(walked).join(' '), describe(expected).join(' '))));
    }

private:
    void pages()
    {
        QTest::addColumn<bool>("hostPerDisplay");
        QTest::newRow("one-destination") << false;
        QTest::newRow("destination-per-display") << true;
    }

    QTemporaryDir home;
    bool small = false;
};

QTEST_MAIN(ScreenSizeTest)
#include "tst_settingsdialogonscreen.moc"
