// The settings dialog against the real driver stand-in (a private driver home with its helper running):
// loading, overrides, the page switch, the application list, the display rows, Save and Cancel.
#include "DriverCallLog.h"
#include "driver_test_support.h"
#include "SettingsDialog.h"
#include "prefs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Host and port point at line edits inside the dialog, so a row may be used only while that dialog
// lives and nothing here deletes them.
struct DisplayRow
{
    // The label as shown, so two displays of one model carry their handle in it, as in "Alpha
    // (display 2)".
    QString name;
    QLineEdit* host;
    QLineEdit* port;
};

// The per-display rows as the user sees them, top to bottom; also checks each row's make-up.
QList<DisplayRow> displayRows(SettingsDialog& dialog)
{
    // Walks the layout rather than searching for children by name, so the order of the result is
    // the order on screen. Anything out of shape gives an empty list instead of a partial one, and
    // a caller that compares the number of rows then fails there.
    QList<DisplayRow> rows;
    auto* contents = dialog.findChild<QWidget*>("tuioIndividualScrollAreaContents");
    QLayout* layout = contents->layout();
    for (int i = 0; i < layout->count(); ++i) {
        // An item that is a widget or a spacer has no layout, and the cast of null is null, so a
        // stray stretch between the rows is caught by the test below.
        auto* group = qobject_cast<QVBoxLayout*>(layout->itemAt(i)->layout());
        if (!group || group->spacing() != 2 || group->count() != 2)
            return {};
        auto* name = qobject_cast<QLabel*>(group->itemAt(0)->widget());
        auto* line = qobject_cast<QHBoxLayout*>(group->itemAt(1)->layout());
        // The line holds exactly host label, host field, port label and port field, in that order.
        // An extra spacer would be a fifth item and count as an error.
        if (!name || !line || line->count() != 4)
            return {};
        auto* hostLabel = qobject_cast<QLabel*>(line->itemAt(0)->widget());
        auto* host = qobject_cast<QLineEdit*>(line->itemAt(1)->widget());
        auto* portLabel = qobject_cast<QLabel*>(line->itemAt(2)->widget());
        auto* port = qobject_cast<QLineEdit*>(line->itemAt(3)->widget());
        // The two blanks in front of "Port:" belong to the expected text, as they set it off from
        // the host field.
        if (!hostLabel || !host || !portLabel || !port || hostLabel->text() != "Host:" ||
            portLabel->text() != "  Port:")
            return {};
        rows << DisplayRow{name->text(), host, port};
    }
    return rows;
}

// The size the dialog opens at: its size hint as far as the screen has room (less a title bar), then with
// room beside the form for its scroll bar; at least the layout's minimum.
QSize fitted(QWidget& window)
{
    // The available area is for the window with its frame, while the sizes compared here are
    // without the title bar, so its height is taken off first.
    const QSize room = window.screen()->availableGeometry().size() -
                       QSize(0, window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window));
    // Example: with room for 800 x 570, a hint of 500 x 700 is too high. With a scroll bar 15 wide
    // it becomes 515 x 700 and is then cut to 515 x 570. A hint of 500 x 400 fits and stays as it
    // is.
    QSize want = window.sizeHint();
    if (want.height() > room.height())
        want.rwidth() += window.findChild<QScrollArea*>("settingsScrollArea")->verticalScrollBar()->sizeHint().width();
    // The minimum is applied last, so it wins over the room on the screen when the two conflict.
    return want.boundedTo(room).expandedTo(window.minimumSizeHint());
}

// The application names in the order of the list widget, duplicates included, so a comparison
// checks sorting and repetition as well as content.
QStringList listItems(SettingsDialog& dialog)
{
    QStringList items;
    auto* list = dialog.findChild<QListWidget*>("appListWidget");
    for (int i = 0; i < list->count(); ++i)
        items << list->item(i)->text();
    return items;
}

// The text of a line edit or the choice of a combo box.
QString fieldText(QWidget* field)
{
    // The cast gives null for a line edit, which then falls through to the return below. Any other
    // kind of widget must not be passed in.
    if (auto* box = qobject_cast<QComboBox*>(field))
        return box->currentText();
    return qobject_cast<QLineEdit*>(field)->text();
}

// Sets the value as a whole and so goes past a line edit's validator. Tests of what can be typed
// send key clicks instead. A combo box that is not editable ignores a text it has no entry for, so
// read the field back where that matters.
void setFieldText(QWidget* field, const QString& text)
{
    if (auto* box = qobject_cast<QComboBox*>(field))
        box->setCurrentText(text);
    else
        qobject_cast<QLineEdit*>(field)->setText(text);
}

// The stream settings by the field that shows them.
const QMap<QString, QString> streamFields{{"tuio websocket port", "webSocketPortLineEdit"},
                                          {"tuio tcp port", "tcpPortLineEdit"},
                                          {"tuio listen address", "listenAddressLineEdit"},
                                          {"tuio protocol", "protocolComboBox"},
                                          {"tuio source name", "sourceNameLineEdit"},
                                          {"tuio websocket origins", "webSocketOriginsLineEdit"}};

// Runs action on the next modal window that shows up while the caller blocks (polled, gives up after 10 s).
void onNextModal(std::function<void(QWidget*)> action)
{
    // On the heap because it has to outlive this call: the caller arms it first and then enters
    // the blocking call, whose own event loop delivers the timeouts.
    auto* poll = new QTimer;
    // Shared through a pointer because the lambda is copied into the connection and its captures
    // cannot be changed from inside it.
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, action]() {
        QWidget* modal = QApplication::activeModalWidget();
        // The settings dialog is modal itself and must not be taken for the window it opens. A
        // tick without another modal window counts as one try: 200 tries at 50 ms are the 10 s.
        // After giving up, the modal window may still be the settings dialog, so an action should
        // check the type it gets.
        if ((modal && !modal->inherits("SettingsDialog")) || ++*tries > 200) {
            // Stopped before the action runs, since an action that spins the event loop would
            // otherwise let the timer fire again.
            poll->stop();
            // The timer is still emitting the signal that called this lambda, so it may not be
            // deleted on the spot.
            poll->deleteLater();
            if (modal)
                action(modal);
        }
    });
    poll->start(50);
}

} // namespace

// Every test follows one pattern: write the store, add overrides if needed, build the dialog, work
// its widgets, then compare the call log and the store. The order matters, as the dialog takes its
// values from the store and the overrides when it is built. The log and the overrides are shared
// by the whole process and are reset around each test.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

private:
    // Made in init() and dropped in cleanup(), so one test function, or one row of its data, has a
    // driver home to itself.
    QScopedPointer<korvo_test::DriverFixture> driver;

    // The whole file as text. Comparing it before and after an action also catches changes that a
    // look at single settings would miss.
    QString ini() const { return QString::fromStdString(driver->readIni()); }
    void writeIni(const QString& content) { QVERIFY(driver->writeIni(content.toStdString())); }

    // Three displays; their handles ascend in another order than their names.
    static QString threeDisplays()
    {
        // By name the rows are Alpha (4), Mike (9), Zulu (1), by handle they are 1, 4, 9, so a
        // mix-up of the two orders shows up. Display 4 has neither host nor port and stands for
        // the case where the defaults are shown.
        return "[display 1]\ndevice name = \"Zulu\"\ntuio host = \"10.0.0.1\"\ntuio port = 5001\n"
               "[display 4]\ndevice name = \"Alpha\"\n"
               "[display 9]\ndevice name = \"Mike\"\ntuio host = \"mike.example\"\ntuio port = 5009\n";
    }

private slots:
    // Called by Qt Test before each test function and before each row of a data-driven one.
    void init()
    {
        driver.reset(new korvo_test::DriverFixture);
        QVERIFY(driver->ok());
        // The helper has to be up before the dialog saves: the tests expect "apply -> 1", which
        // stands for a running helper having taken the settings.
        QVERIFY2(driver->startHelper(), driver->helperLog().c_str());
        prefOverrides.clear();
        // Emptied last, so that nothing logged while the fixture was set up counts against the
        // test.
        driverCalls().clear();
    }

    void cleanup()
    {
        // Also reached when a test has failed halfway. An override left behind would change what
        // the next test's dialog shows.
        prefOverrides.clear();
        driver.reset();
    }

    void loadsEveryControlFromTheStore()
    {
        // The application names are stored as one string with slashes between them, here
        // deliberately unsorted, because the list has to show them sorted.
        writeIni("[driver]\ntuio host = \"10.1.2.3\"\ntuio port = 4444\ntuio mouse emulation = \"false\"\n"
                 "tuio apps without mouse emulation = \"zeta/alpha/beta\"\n"
                 "tuio send packets at korvo rate = \"true\"\ntuio displays have own host = \"true\"\n" +
                 threeDisplays());
        SettingsDialog dialog(nullptr);
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.findChild<QLineEdit*>("tuioHostLineEdit")->text(), QStringLiteral("10.1.2.3"));
        QCOMPARE(dialog.findChild<QLineEdit*>("tuioPortLineEdit")->text(), QStringLiteral("4444"));
        QVERIFY(!dialog.findChild<QCheckBox*>("mouseEmulationCheckBox")->isChecked());
        // Mouse emulation is stored as off, so loading has to disable the group too, not just
        // clear the check box.
        QVERIFY(!dialog.findChild<QGroupBox*>("mouseEmulationGroupBox")->isEnabled());
        QCOMPARE(listItems(dialog), (QStringList{"alpha", "beta", "zeta"}));
        // Nothing is selected after loading, so there is nothing to remove.
        QVERIFY(!dialog.findChild<QPushButton*>("appMinusButton")->isEnabled());
        QVERIFY(dialog.findChild<QCheckBox*>("korvoPacketRateCheckBox")->isChecked());
        QVERIFY(dialog.findChild<QCheckBox*>("displaysUseOwnHostsCheckBox")->isChecked());
        // Index 1 is the page with the rows per display, index 0 the one with the global host and
        // port.
        QCOMPARE(dialog.findChild<QStackedWidget*>("hostAndPortStackedWidget")->currentIndex(), 1);

        auto* portValidator =
            qobject_cast<const QIntValidator*>(dialog.findChild<QLineEdit*>("tuioPortLineEdit")->validator());
        QVERIFY(portValidator);
        QCOMPARE(portValidator->bottom(), 1);
        // The range ends at the highest port number. The lower end is 1 because this field, unlike
        // the stream ports, has no "off" value.
        QCOMPARE(portValidator->top(), 65535);

        // A display without host and port of its own shows the defaults.
        const QList<DisplayRow> rows = displayRows(dialog);
        QCOMPARE(rows.size(), 3);
        // Sorted by name, not by handle. Alpha's values come from nowhere in the file: they are
        // the defaults.
        const QStringList expected{"Alpha 127.0.0.1 3333", "Mike mike.example 5009", "Zulu 10.0.0.1 5001"};
        for (int i = 0; i < rows.size(); ++i) {
            QCOMPARE(rows[i].name + ' ' + rows[i].host->text() + ' ' + rows[i].port->text(), expected[i]);
            // A host may be a name or an address, so its field carries no validator.
            QVERIFY(rows[i].host->isEnabled() && !rows[i].host->validator());
            QCOMPARE(rows[i].port->maximumWidth(), 75);
            QCOMPARE(rows[i].port->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
            auto* validator = qobject_cast<const QIntValidator*>(rows[i].port->validator());
            QVERIFY(validator && validator->bottom() == 1 && validator->top() == 65535);
        }
        // Loading writes nothing.
        QCOMPARE(driverCalls(), QStringList());
    }

    // The helper's new home: one display, no settings of this program.
    void freshDriverHomeShowsDefaults()
    {
        // No writeIni() here: what counts is the file the fixture and its helper leave behind by
        // themselves.
        SettingsDialog dialog(nullptr);
        QCOMPARE(dialog.findChild<QLineEdit*>("tuioHostLineEdit")->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(dialog.findChild<QLineEdit*>("tuioPortLineEdit")->text(), QStringLiteral("3333"));
        QVERIFY(dialog.findChild<QCheckBox*>("mouseEmulationCheckBox")->isChecked());
        QVERIFY(dialog.findChild<QGroupBox*>("mouseEmulationGroupBox")->isEnabled());
        QVERIFY(!dialog.findChild<QCheckBox*>("korvoPacketRateCheckBox")->isChecked());
        QVERIFY(!dialog.findChild<QCheckBox*>("displaysUseOwnHostsCheckBox")->isChecked());
        QCOMPARE(dialog.findChild<QStackedWidget*>("hostAndPortStackedWidget")->currentIndex(), 0);
        QCOMPARE(listItems(dialog), QStringList());
        const QList<DisplayRow> rows = displayRows(dialog);
        QCOMPARE(rows.size(), 1);
        // The name comes from the helper's own display. A single display with a name of its own
        // gets no handle appended.
        QCOMPARE(rows[0].name + ' ' + rows[0].host->text() + ' ' + rows[0].port->text(),
                 QStringLiteral("Korvo Display 1 127.0.0.1 3333"));
    }

    void displayNamesSortedOneRowPerDisplay()
    {
        // "Alpha" twice (two screens of one model): a row each, in handle order, told apart by the handle.
        // Handle 8 has no name.
        writeIni("[display 2]\ndevice name = \"Alpha\"\ntuio host = \"two.example\"\n"
                 "[display 3]\ndevice name = \"beta\"\n[display 5]\ndevice name = \"alpha\"\n"
                 "[display 6]\ndevice name = \"Alpha\"\ntuio host = \"six.example\"\n"
                 "[display 7]\ndevice name = \"Zed\"\n[display 8]\nrotation = 90\n");
        const QMultiMap<QString, unsigned char> names = ZnDeviceNames();
        // The keys sort by character code: the empty name first, then capitals before small
        // letters, which puts "Zed" before "alpha".
        QCOMPARE(names.keys(), (QStringList{"", "Alpha", "Alpha", "Zed", "alpha", "beta"}));
        // For equal keys a QMultiMap gives the most recently inserted value first, so 2 before 6
        // for the two "Alpha" does not come from inserting in ascending order. The order by handle
        // is part of what callers rely on.
        QCOMPARE(names.values(), (QList<unsigned char>{8, 2, 6, 7, 5, 3}));

        SettingsDialog dialog(nullptr);
        const QList<DisplayRow> rows = displayRows(dialog);
        QStringList shown;
        for (const DisplayRow& row : rows)
            shown << row.name + ' ' + row.host->text();
        // Only the name that occurs twice gets its handle. "alpha" differs from "Alpha" in case
        // and counts as a name of its own. The first entry starts with a blank because display 8
        // has an empty name.
        QCOMPARE(shown, (QStringList{" 127.0.0.1", "Alpha (display 2) two.example",
                                     "Alpha (display 6) six.example", "Zed 127.0.0.1", "alpha 127.0.0.1",
                                     "beta 127.0.0.1"}));

        // Each display's destination is its own: editing one row writes that display's host and nothing else.
        rows[1].host->setText("two.changed");
        QTest::mouseClick(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save),
                          Qt::LeftButton);
        // A log line reads type, section, name, value, as in "SZ 2 tuio host = two.changed", where
        // section 0 is [driver]. The first filter counts host and port writes for all six
        // displays, the second shows that the single one is display 2's.
        QCOMPARE(driverCalls().filter(QRegularExpression("^\\w+ [235678] tuio (host|port) = ")).size(), 1);
        QCOMPARE(driverCalls().filter(QRegularExpression("^\\w+ 2 tuio host = two.changed$")).size(), 1);
        QCOMPARE(prefGetSetting("tuio host", ZnPrefString, 2).toString(), QStringLiteral("two.changed"));
        // Display 6 shares the name "Alpha", so a write that looked up its display by name could
        // have ended up here.
        QCOMPARE(prefGetSetting("tuio host", ZnPrefString, 6).toString(), QStringLiteral("six.example"));
    }

    void saveWritesTheSettingsInOrder_data()
    {
        QTest::addColumn<bool>("ownHosts");
        QTest::addColumn<QString>("globalPort");
        QTest::addColumn<QString>("writtenPort");
        // The port typed is the port written, with the rows per display in use.
        QTest::newRow("per-display on") << true << "4001"
                                        << "4001";
        // Changed rows are written although they are not in use; an empty port is stored as 0 (read back as
        // 3333).
        QTest::newRow("per-display off, empty port") << false << ""
                                                     << "0";
    }

    void saveWritesTheSettingsInOrder()
    {
        QFETCH(bool, ownHosts);
        QFETCH(QString, globalPort);
        QFETCH(QString, writtenPort);
        writeIni("[driver]\ntuio apps without mouse emulation = \"vlc/gimp\"\n" + threeDisplays());
        SettingsDialog dialog(nullptr);
        // Shown so that the check for a hidden dialog after Save means something: a dialog that
        // was never shown is not visible either.
        dialog.show();
        dialog.findChild<QLineEdit*>("tuioHostLineEdit")->setText("host.example");
        dialog.findChild<QLineEdit*>("tuioPortLineEdit")->setText(globalPort);
        // Off is a change here, since the store has no such setting and it defaults to on.
        dialog.findChild<QCheckBox*>("mouseEmulationCheckBox")->setChecked(false);
        dialog.findChild<QCheckBox*>("korvoPacketRateCheckBox")->setChecked(true);
        dialog.findChild<QCheckBox*>("displaysUseOwnHostsCheckBox")->setChecked(ownHosts);
        // Indices below follow the names, so rows[2] is display 1, whose host stays and whose port
        // is emptied.
        const QList<DisplayRow> rows = displayRows(dialog); // Alpha (4), Mike (9), Zulu (1)
        QCOMPARE(rows.size(), 3);
        rows[0].host->setText("alpha.example");
        rows[0].port->setText("6004");
        rows[2].port->clear();
        // Editing alone must not reach the store. Until Save all changes live in the widgets.
        QCOMPARE(driverCalls(), QStringList());

        QTest::mouseClick(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save),
                          Qt::LeftButton);

        // Only what the user changed: the application list, display 9 and display 1's host stay as they were.
        QStringList expected{
            "SZ 0 tuio host = host.example",
            "DWORD 0 tuio port = " + writtenPort,
            "SZ 0 tuio mouse emulation = false",
            "SZ 0 tuio send packets at korvo rate = true",
        };
        // With the box left off there is no line for it: the setting is absent, absent means off,
        // and so nothing has changed.
        if (ownHosts)
            expected << "SZ 0 tuio displays have own host = true";
        // The displays come after the global settings and in ascending handle, 1 before 4,
        // although the rows show Alpha (4) first. Within a display the host goes before the port,
        // and the helper is told last, once all values are in the store.
        expected << "DWORD 1 tuio port = 0"
                 << "SZ 4 tuio host = alpha.example"
                 << "DWORD 4 tuio port = 6004"
                 << "apply -> 1"; // taken by the running helper
        QCOMPARE(driverCalls(), expected);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());

        // What a later reader finds in the store.
        QCOMPARE(prefGetSetting("tuio host", ZnPrefString, 0).toString(), QStringLiteral("host.example"));
        // In the second row the store holds 0, which is no usable port, so the reader gets the
        // default 3333.
        QCOMPARE(prefGetSetting("tuio port", ZnPrefDWORD, 0).toInt(), ownHosts ? 4001 : 3333);
        QCOMPARE(prefGetSetting("tuio mouse emulation", ZnPrefBool, 0).toBool(), false);
        QCOMPARE(prefGetSetting("tuio send packets at korvo rate", ZnPrefBool, 0).toBool(), true);
        QCOMPARE(prefGetSetting("tuio displays have own host", ZnPrefBool, 0).toBool(), ownHosts);
        QCOMPARE(prefGetSetting("tuio host", ZnPrefString, 4).toString(), QStringLiteral("alpha.example"));
        QCOMPARE(prefGetSetting("tuio port", ZnPrefDWORD, 4).toInt(), 6004);
        // Display 1 had 5001. Its emptied field was stored as 0 and so falls back to 3333, not to
        // the old value.
        QCOMPARE(prefGetSetting("tuio port", ZnPrefDWORD, 1).toInt(), 3333);
        // The new lines belong in display 4's own section, right after what was there, with text
        // in quotes and the number without.
        QVERIFY(ini().contains("[display 4]\ndevice name = \"Alpha\"\ntuio host = \"alpha.example\"\n"
                               "tuio port = 6004\n"));
    }

    void cancelWritesNothing_data()
    {
        // Three ways to leave without saving, which reach the dialog by different paths: a button,
        // a key and the window's close request.
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel button") << "cancel";
        QTest::newRow("Escape key") << "escape";
        QTest::newRow("close button") << "close";
    }

    void cancelWritesNothing()
    {
        QFETCH(QString, how);
        writeIni("[driver]\ntuio host = \"10.1.2.3\"\n" + threeDisplays());
        // Taken before the dialog exists, so that a write on opening would show up as well.
        const QString before = ini();
        SettingsDialog dialog(nullptr);
        dialog.show();
        // The key press and the close request are meant for a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // One change of each kind follows: a global field, two check boxes and a display row. An
        // early write from any of them would be in the log.
        dialog.findChild<QLineEdit*>("tuioHostLineEdit")->setText("changed.example");
        dialog.findChild<QCheckBox*>("displaysUseOwnHostsCheckBox")->setChecked(true);
        dialog.findChild<QCheckBox*>("mouseEmulationCheckBox")->setChecked(false);
        displayRows(dialog).first().host->setText("changed.example");

        if (how == "cancel")
            QTest::mouseClick(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel),
                              Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            QVERIFY(dialog.close());

        // Rejected is 0 and also the result a new dialog starts with, so this check needs the next
        // one, which proves that the dialog has closed.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(driverCalls(), QStringList());
        QCOMPARE(ini(), before);
    }

    void overriddenSettingsAreDisabledAndNotWritten_data()
    {
        // The key and value go into the overrides as the command line would put them there,
        // "disabled" names the widgets that must be greyed out, and "option" is what their tool
        // tip has to name.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QStringList>("disabled");
        QTest::addColumn<QString>("option");
        QTest::newRow("host") << "tuio host" << QVariant("192.168.9.9") << QStringList{"tuioHostLineEdit"}
                              << QStringLiteral("-b");
        QTest::newRow("port") << "tuio port" << QVariant(7777) << QStringList{"tuioPortLineEdit"}
                              << QStringLiteral("-p");
        QTest::newRow("mouse emulation") << "tuio mouse emulation" << QVariant(false)
                                         << QStringList{"mouseEmulationCheckBox"} << QStringLiteral("-m");
        // One setting, two widgets: the list and the button that adds to it. The minus button is
        // left out of the checks, as it is disabled anyway without a selection.
        QTest::newRow("applications")
            << "tuio apps without mouse emulation" << QVariant(QStringList{"x", "y"})
            << QStringList{"appListWidget", "appPlusButton"} << QStringLiteral("-n");
        QTest::newRow("packet rate") << "tuio send packets at korvo rate" << QVariant(true)
                                     << QStringList{"korvoPacketRateCheckBox"} << QStringLiteral("-r");
        QTest::newRow("websocket port")
            << "tuio websocket port" << QVariant(3343) << QStringList{"webSocketPortLineEdit"}
            << QStringLiteral("--websocket-port");
        // 0 is a value like any other here: a port turned off on the command line must still grey
        // out its field and show "0".
        QTest::newRow("tcp port") << "tuio tcp port" << QVariant(0) << QStringList{"tcpPortLineEdit"}
                                  << QStringLiteral("--tcp-port");
        QTest::newRow("protocol") << "tuio protocol" << QVariant("2.0") << QStringList{"protocolComboBox"}
                                  << QStringLiteral("--protocol");
        QTest::newRow("source name") << "tuio source name" << QVariant("table-b")
                                     << QStringList{"sourceNameLineEdit"} << QStringLiteral("--source");
    }

    void overriddenSettingsAreDisabledAndNotWritten()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QStringList, disabled);
        QFETCH(QString, option);
        writeIni(threeDisplays());
        // Has to come before the dialog is built, which takes its values and disables its fields
        // at that point.
        prefOverrides.insert(key, value);
        SettingsDialog dialog(nullptr);

        // Every widget is checked in each row, so a wrong extra one that is greyed out fails as
        // surely as a missing one. The switch for own hosts appears in no row and must always stay
        // free.
        const QStringList controls =
            QStringList{
                "tuioHostLineEdit", "tuioPortLineEdit",        "mouseEmulationCheckBox",     "appListWidget",
                "appPlusButton",    "korvoPacketRateCheckBox", "displaysUseOwnHostsCheckBox"} +
            streamFields.values();
        // The attribute tells a widget disabled by itself from one that is only grey because its
        // parent is. With mouse emulation overridden to off, the application list is disabled
        // through its group box, yet no option has set it.
        for (const QString& name : controls)
            QVERIFY2(dialog.findChild<QWidget*>(name)->testAttribute(Qt::WA_ForceDisabled) ==
                         disabled.contains(name),
                     qPrintable(name));
        // A greyed-out field says which option set it; the others do not claim one.
        for (const QString& name : controls) {
            // The tip has to start with the option, for example "set by -p for this run". Free
            // fields may have a tip of their own as long as it makes no such claim.
            const QString tip = dialog.findChild<QWidget*>(name)->toolTip();
            if (disabled.contains(name))
                QVERIFY2(tip.startsWith(QStringLiteral("set by %1 for this run").arg(option)),
                         qPrintable(tip));
            else
                QVERIFY2(!tip.contains(QStringLiteral("for this run")), qPrintable(name + ": " + tip));
        }

        // The control shows the command-line value.
        if (key == "tuio host")
            QCOMPARE(dialog.findChild<QLineEdit*>("tuioHostLineEdit")->text(), value.toString());
        if (key == "tuio port")
            QCOMPARE(dialog.findChild<QLineEdit*>("tuioPortLineEdit")->text(), value.toString());
        // The value in this row is false, so it shows in the group box, which follows the check
        // box.
        if (key == "tuio mouse emulation")
            QVERIFY(!dialog.findChild<QGroupBox*>("mouseEmulationGroupBox")->isEnabled());
        if (key == "tuio apps without mouse emulation")
            QCOMPARE(listItems(dialog), value.toStringList());
        if (key == "tuio send packets at korvo rate")
            QVERIFY(dialog.findChild<QCheckBox*>("korvoPacketRateCheckBox")->isChecked());
        // The variant is compared as text, so the number 3343 has to appear as "3343" and 0 as
        // "0".
        if (streamFields.contains(key))
            QCOMPARE(fieldText(dialog.findChild<QWidget*>(streamFields.value(key))), value.toString());

        // Display rows show an overridden host or port too and stay enabled; Save writes the value in no
        // section, and nothing else either, since the user changed nothing.
        const QList<DisplayRow> rows = displayRows(dialog);
        QCOMPARE(rows.size(), 3);
        for (const DisplayRow& row : rows) {
            QVERIFY(row.host->isEnabled() && row.port->isEnabled());
            if (key == "tuio host")
                QCOMPARE(row.host->text(), value.toString());
            if (key == "tuio port")
                QCOMPARE(row.port->text(), value.toString());
        }

        const QString before = ini();
        // Calls the slot directly, without a click on Save. A save without changes still tells the
        // helper to apply, hence the single log line.
        dialog.accept();
        QCOMPARE(driverCalls(), QStringList{QStringLiteral("apply -> 1")});
        QCOMPARE(ini(), before);
    }

    // Each stream field shows what the store holds (an absent setting as the program takes it) and Save
    // writes the one field the user changed.
    void streamFieldShowsTheStoreAndSavesAChange_data()
    {
        // "shown" is what the field holds after loading, "typed" what the user puts there,
        // "written" the one log line Save must produce, and "readBack" what a reader gets
        // afterwards.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored"); // a line of the [driver] section; empty: none
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("readBack");
        QTest::newRow("websocket port") << "tuio websocket port"
                                        << "tuio websocket port = 3343"
                                        << "3343"
                                        << "3350"
                                        << "DWORD 0 tuio websocket port = 3350"
                                        << "3350";
        // An absent port reads as 0, which means off, and the field shows that 0 instead of
        // staying empty.
        QTest::newRow("websocket port, off by default") << "tuio websocket port"
                                                        << ""
                                                        << "0"
                                                        << "3343"
                                                        << "DWORD 0 tuio websocket port = 3343"
                                                        << "3343";
        QTest::newRow("tcp port turned off") << "tuio tcp port"
                                             << "tuio tcp port = 3334"
                                             << "3334"
                                             << "0"
                                             << "DWORD 0 tuio tcp port = 0"
                                             << "0";
        // Emptying the field has the same effect as typing 0. Unlike the global TUIO port, which
        // turns into 3333 when read back, a stored 0 stays 0 here.
        QTest::newRow("tcp port emptied is off") << "tuio tcp port"
                                                 << "tuio tcp port = 3334"
                                                 << "3334"
                                                 << ""
                                                 << "DWORD 0 tuio tcp port = 0"
                                                 << "0";
        // An absent address is shown as an empty field, with no default filled in.
        QTest::newRow("listen address") << "tuio listen address"
                                        << ""
                                        << ""
                                        << "0.0.0.0"
                                        << "SZ 0 tuio listen address = 0.0.0.0"
                                        << "0.0.0.0";
        // Going back to the default value is a change like any other: "1.1" is written out, and
        // the setting is not dropped from the store.
        QTest::newRow("protocol 2.0 back to 1.1") << "tuio protocol"
                                                  << "tuio protocol = \"2.0\""
                                                  << "2.0"
                                                  << "1.1"
                                                  << "SZ 0 tuio protocol = 1.1"
                                                  << "1.1";
        QTest::newRow("protocol, 1.1 by default") << "tuio protocol"
                                                  << ""
                                                  << "1.1"
                                                  << "2.0"
                                                  << "SZ 0 tuio protocol = 2.0"
                                                  << "2.0";
        // An empty text replaces "table-a" and must be written as such. Skipping it would leave
        // the old name in the store.
        QTest::newRow("source name cleared") << "tuio source name"
                                             << "tuio source name = \"table-a\""
                                             << "table-a"
                                             << ""
                                             << "SZ 0 tuio source name = "
                                             << "";
        // The application list treats a slash as its separator. This setting is full of slashes
        // and has to pass through as one text, with blanks between the addresses.
        QTest::newRow("web page origins, URLs whole")
            << "tuio websocket origins"
            << "tuio websocket origins = \"https://a.example\""
            << "https://a.example"
            << "https://a.example https://kiosk.example.org:8443"
            << "SZ 0 tuio websocket origins = https://a.example https://kiosk.example.org:8443"
            << "https://a.example https://kiosk.example.org:8443";
    }

    void streamFieldShowsTheStoreAndSavesAChange()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QFETCH(QString, typed);
        QFETCH(QString, written);
        QFETCH(QString, readBack);
        // An empty "stored" only leaves a blank line in the section, so the same code serves for a
        // setting that is absent.
        writeIni("[driver]\n" + stored + "\n" + threeDisplays());
        SettingsDialog dialog(nullptr);
        QWidget* field = dialog.findChild<QWidget*>(streamFields.value(key));
        QVERIFY(field);
        QCOMPARE(fieldText(field), shown);
        QVERIFY(field->isEnabled());

        setFieldText(field, typed);
        // Makes sure the new value was taken. A combo box without such an entry would keep its old
        // choice, and the save below would fail for a misleading reason.
        QCOMPARE(fieldText(field), typed);
        QTest::mouseClick(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save),
                          Qt::LeftButton);
        // The full log, not a filter: an untouched field that got written along with this one
        // would fail the test.
        QCOMPARE(driverCalls(), (QStringList{written, QStringLiteral("apply -> 1")}));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The names ending in "port" are the numeric settings of this table, all others are text.
        const ZnPrefType type = key.endsWith("port") ? ZnPrefDWORD : ZnPrefString;
        QCOMPARE(prefGetSetting(key.toUtf8().constData(), type, 0).toString(), readBack);
    }

    // Every stream setting but the listen address (which no option gives) on the command line; the user
    // edits all five fields anyway: Save writes only the listen address.
    void saveSkipsOverriddenStreamSettings()
    {
        writeIni("[driver]\ntuio websocket port = 3343\n" + threeDisplays());
        // Differs from the 3343 in the file, so the checks below can tell which of the two was
        // kept.
        prefOverrides.insert("tuio websocket port", 4343);
        prefOverrides.insert("tuio tcp port", 4334);
        prefOverrides.insert("tuio protocol", "2.0");
        prefOverrides.insert("tuio source name", "table-c");
        SettingsDialog dialog(nullptr);
        // "5555" does both as a port and as free text, so one value suits every line edit. The
        // combo box gets its other entry.
        for (const QString& name : streamFields)
            setFieldText(dialog.findChild<QWidget*>(name), name == "protocolComboBox" ? "1.1" : "5555");
        dialog.accept();
        // The two settings without an override are written, the listen address before the origins.
        // The edits made to the other four fields are dropped.
        QCOMPARE(driverCalls(), (QStringList{QStringLiteral("SZ 0 tuio listen address = 5555"),
                                             QStringLiteral("SZ 0 tuio websocket origins = 5555"),
                                             QStringLiteral("apply -> 1")}));
        QVERIFY2(!ini().contains("4343") && !ini().contains("table-c"), qPrintable(ini()));
        // Cleared first, so that the value read next can come only from the store.
        prefOverrides.clear();
        QCOMPARE(prefGetSetting("tuio websocket port", ZnPrefDWORD, 0).toInt(), 3343);
    }

    // Every port field refuses what is no port, a number above 65535 too (it would be cut to another port);
    // the stream ports take 0 (off) besides.
    void portFieldsRefuseWhatIsNoPort_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        // The three fields share the upper limit and so the same rows. Their lower limits differ,
        // but no row types a 0: that limit is checked on the validator itself.
        for (const char* field : {"tuioPortLineEdit", "webSocketPortLineEdit", "tcpPortLineEdit"}) {
            // The keys arrive one at a time. "7000" is a valid port, the fifth digit would make
            // 70000 and is refused, so the first four remain.
            QTest::addRow("%s 70000", field) << field << "70000"
                                             << "7000";
            // The minus sign is refused because the range has no negative numbers. The 5 after it
            // is accepted on its own.
            QTest::addRow("%s -5", field) << field << "-5"
                                          << "5";
            QTest::addRow("%s abc", field) << field << "abc"
                                           << "";
            QTest::addRow("%s 65535", field) << field << "65535"
                                             << "65535";
            // The first number past the end: 6553 still fits, and the last 6 is refused. The row
            // above shows that 65535 itself can be typed.
            QTest::addRow("%s 65536", field) << field << "65536"
                                             << "6553";
        }
    }

    void portFieldsRefuseWhatIsNoPort()
    {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        SettingsDialog dialog(nullptr);
        auto* edit = dialog.findChild<QLineEdit*>(field);
        auto* validator = qobject_cast<const QIntValidator*>(edit->validator());
        QVERIFY(validator);
        QCOMPARE(validator->bottom(), field == "tuioPortLineEdit" ? 1 : 0);
        QCOMPARE(validator->top(), 65535);
        // Without this the typed characters would be added to the value the field was loaded with.
        edit->clear();
        // Key by key, since setText() would not ask the validator.
        QTest::keyClicks(edit, typed);
        QCOMPARE(edit->text(), shown);
    }

    // Run with -p, change only mouse emulation, Save: every port in the file stays as it was.
    void saveWithAPortGivenOnTheCommandLineKeepsEveryPort()
    {
        // Four cases at once: a global port of 4000, displays 1 and 9 with ports of their own, and
        // display 4 with none.
        writeIni("[driver]\ntuio port = 4000\n" + threeDisplays());
        // The global field and all display rows show 41733 now. That is a display for this run
        // only and must not be mistaken for something the user typed.
        prefOverrides.insert(QStringLiteral("tuio port"), 41733);
        SettingsDialog dialog(nullptr);
        dialog.findChild<QCheckBox*>("mouseEmulationCheckBox")->setChecked(false);
        dialog.accept();
        // The ports on screen differ from those in the file, yet they do not count as changed.
        // Mouse emulation is the one real edit.
        QCOMPARE(driverCalls(), (QStringList{QStringLiteral("SZ 0 tuio mouse emulation = false"),
                                             QStringLiteral("apply -> 1")}));
        QVERIFY2(!ini().contains("41733"), qPrintable(ini()));
        prefOverrides.clear();
        QCOMPARE(prefGetSetting("tuio port", ZnPrefDWORD, 0).toInt(), 4000);
        QCOMPARE(prefGetSetting("tuio port", ZnPrefDWORD, 1).toInt(), 5001);
        // Display 4 still has no port of its own. It reads as the default 3333, not as the global
        // 4000.
        QCOMPARE(prefGetSetting("tuio port", ZnPrefDWORD, 4).toInt(), 3333);
        QCOMPARE(prefGetSetting("tuio port", ZnPrefDWORD, 9).toInt(), 5009);
    }

    // A store that refuses writes: Save names what failed in a box and keeps the dialog open with what the
    // user typed; nothing is applied.
    void saveReportsAFailedWrite()
    {
        writeIni(threeDisplays());
        SettingsDialog dialog(nullptr);
        dialog.findChild<QLineEdit*>("tuioHostLineEdit")->setText(QStringLiteral("10.9.9.9"));
        // The first row by name is Alpha, which has handle 4. The message is expected to name it
        // by that handle.
        displayRows(dialog).first().host->setText(QStringLiteral("alpha.example")); // display 4
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const std::string before = driver->readIni();

        // A read-only home; root writes there all the same, so it also gets no room for a byte more, as on a
        // full disk.
        QCOMPARE(chmod(driver->home().c_str(), 0500), 0);
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const bool asRoot = geteuid() == 0;
        if (asRoot) {
            // Going over the file size limit raises this signal, which ends the process by
            // default. Ignored, the write fails with an error instead, and that is what the dialog
            // has to handle.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit none = saved;
            // Only the soft limit goes down. The hard limit stays, so that the old value can be
            // put back below.
            none.rlim_cur = 0;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &none), 0);
        }
        // Filled by the action while accept() is blocked in the message box, and read after it has
        // returned.
        QString title, text, details;
        // Armed before accept(), which does not return until the box is gone.
        onNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box) {
                title = box->windowTitle();
                text = box->text();
                details = box->informativeText();
            }
            // Closed whatever kind of window it is, as accept() would otherwise block the test run
            // for good.
            modal->close();
        });
        driverCalls().clear();
        dialog.accept();
        // Undone before the first check, since a failing check leaves the function at once. The
        // limit holds for the whole process and would hit the tests after this one, and the
        // fixture's home has to be writable again.
        if (asRoot)
            setrlimit(RLIMIT_FSIZE, &saved);
        chmod(driver->home().c_str(), 0700);

        QCOMPARE(title, QStringLiteral("Korvo TUIO"));
        QCOMPARE(text, QStringLiteral("The settings could not be saved."));
        // Both refused settings are named in the order of writing: the global one plain, the one
        // of a display with its handle. A failure of the first does not keep the second from being
        // tried.
        QVERIFY2(details.startsWith(QStringLiteral(
                     "The driver's settings store refused: tuio host, tuio host (display 4).")),
                 qPrintable(details));
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.findChild<QLineEdit*>("tuioHostLineEdit")->text(), QStringLiteral("10.9.9.9"));
        // After a failed write the helper must not be told to take over settings that are not in
        // the store.
        QCOMPARE(driverCalls().filter(QStringLiteral("apply")), QStringList());
        // Nothing of the failed attempt is left in the file, neither a part of it nor a truncated
        // copy.
        QCOMPARE(driver->readIni(), before);

        // Writable again: the same Save goes through.
        dialog.accept();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(QString::fromStdString(driver->readIni()).contains(QStringLiteral("tuio host = \"10.9.9.9\"")));
    }

    void pageFollowsTheCheckBoxAndResizes()
    {
        writeIni(threeDisplays());
        SettingsDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* pages = dialog.findChild<QStackedWidget*>("hostAndPortStackedWidget");
        auto* global = dialog.findChild<QWidget*>("tuioGlobalPage");
        auto* individual = dialog.findChild<QWidget*>("tuioIndividualPage");
        auto* group = dialog.findChild<QGroupBox*>("hostAndPortGroupBox");
        auto* ownHosts = dialog.findChild<QCheckBox*>("displaysUseOwnHostsCheckBox");

        QCOMPARE(pages->currentWidget(), global);
        // On opening, the whole form may be higher than the screen, so the expected size comes
        // from fitted() and not from the bare size hint.
        QCOMPARE(dialog.size(), fitted(dialog));
        // A stacked widget normally asks for room for its largest page. The Ignored policy takes
        // the hidden page out of that, and the two policies have to be swapped whenever the page
        // changes.
        QCOMPARE(individual->sizePolicy(), QSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored));
        QCOMPARE(global->sizePolicy(), QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
        // With the two global lines the group must not grow beyond its hint. With the rows per
        // display, further down, it is Expanding, so the list can use spare height.
        QCOMPARE(group->sizePolicy().verticalPolicy(), QSizePolicy::Maximum);

        // Without the application list and the stream settings both pages fit the 800 x 600 offscreen screen,
        // so that the sizes below are the pages' own.
        dialog.findChild<QGroupBox*>("mouseEmulationGroupBox")->hide();
        dialog.findChild<QGroupBox*>("streamsGroupBox")->hide();
        // Lets the layout requests from hiding the groups be handled, so that they cannot mix with
        // the resize tested next.
        QTest::qWait(20);

        // A check box reacts on its indicator and text only. Its centre may lie to the right of
        // both when the widget is wide, so the click goes near the left edge.
        QTest::mouseClick(ownHosts, Qt::LeftButton, {}, QPoint(5, ownHosts->height() / 2));
        QVERIFY(ownHosts->isChecked());
        QCOMPARE(pages->currentWidget(), individual);
        QCOMPARE(global->sizePolicy(), QSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored));
        QCOMPARE(individual->sizePolicy(), QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
        QCOMPARE(group->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        // Resized at once, not only once the layout requests have been handled.
        QCOMPARE(dialog.size(), dialog.sizeHint());
        QVERIFY(individual->isVisible() && !global->isVisible());
        // Kept for comparison with the other page after switching back.
        const QSize individualSize = dialog.size();

        QTest::mouseClick(ownHosts, Qt::LeftButton, {}, QPoint(5, ownHosts->height() / 2));
        QCOMPARE(pages->currentWidget(), global);
        QCOMPARE(individual->sizePolicy(), QSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored));
        QCOMPARE(dialog.size(), dialog.sizeHint());
        // Three display rows need more room than the two global lines; the hidden page takes none.
        QVERIFY2(individualSize.height() > dialog.height() + 60,
                 qPrintable(QString("%1 vs %2").arg(individualSize.height()).arg(dialog.height())));
        // Switching pages changes the height alone, so the dialog does not jump sideways under the
        // mouse.
        QCOMPARE(dialog.width(), individualSize.width());
        QCOMPARE(driverCalls(), QStringList());
    }

    void mouseEmulationCheckBoxEnablesTheApplicationGroup()
    {
        SettingsDialog dialog(nullptr);
        auto* check = dialog.findChild<QCheckBox*>("mouseEmulationCheckBox");
        auto* group = dialog.findChild<QGroupBox*>("mouseEmulationGroupBox");
        // An absent setting means emulation is on, so the test starts from the enabled state
        // without writing a file.
        QVERIFY(check->isChecked() && group->isEnabled());
        check->setChecked(false);
        QVERIFY(!group->isEnabled());
        check->setChecked(true);
        QVERIFY(group->isEnabled());
    }

    void plusButtonAddsApplications_data()
    {
        // "stored" is the list as it stands in the file, with slashes between the names, and
        // "chosen" are the file names picked in the dialog.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("chosen"); // empty: the file dialog is cancelled
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("links"); // "link>target": symbolic links in the folder of the files
        QTest::newRow("app.exe loses its suffix")
            << "" << QStringList{"app.exe"} << QStringList{"app"} << QStringList{};
        // The suffix is compared with its case, so ".EXE" stays part of the name.
        QTest::newRow("APP.EXE is kept as it is")
            << "" << QStringList{"APP.EXE"} << QStringList{"APP.EXE"} << QStringList{};
        QTest::newRow("a program without suffix")
            << "" << QStringList{"firefox"} << QStringList{"firefox"} << QStringList{};
        // "app.exe" turns into "app", which is already listed, so one entry remains beside
        // "other".
        QTest::newRow("a listed name stays once")
            << "app" << QStringList{"app.exe", "other"} << QStringList{"app", "other"} << QStringList{};
        // Only the last ".exe" goes: "a.exe.exe" becomes "a.exe". The new names are merged with
        // the stored "m" and the whole is sorted.
        QTest::newRow("several files, sorted") << "m" << QStringList{"z.exe", "b", "a.exe.exe"}
                                               << QStringList{"a.exe", "b", "m", "z"} << QStringList{};
        // Cancelling adds nothing but still tidies the list: b, a, b becomes a, b. Save then sees
        // a change against the stored text and writes "a/b".
        QTest::newRow("cancelled: each name once, sorted")
            << "b/a/b" << QStringList{} << QStringList{"a", "b"} << QStringList{};
        // Front processes are named by the file their exe link resolves to.
        QTest::newRow("a link is stored as the program it leads to")
            << "" << QStringList{"animate"} << QStringList{"animate-im6.q16"}
            << QStringList{"animate>animate-im6.q16"};
        // "tool" leads to "step" and that to "real.exe", so the last file counts, and its suffix
        // is dropped after the links are resolved: "real". "plain" is no link and stays.
        QTest::newRow("a chain of links to a .exe")
            << "" << QStringList{"tool", "plain"} << QStringList{"plain", "real"}
            << QStringList{"tool>step", "step>real.exe"};
    }

    void plusButtonAddsApplications()
    {
#if defined(__SANITIZE_THREAD__)
        // The file dialog reads folders on a thread of the toolkit's own (QFileInfoGatherer), which hands its
        // results over through futexes that ThreadSanitizer cannot see in the uninstrumented libraries; runs
        // then report races with both stacks inside QtCore or QtWidgets.
        QSKIP("the file dialog's folder thread is opaque to ThreadSanitizer");
#endif
        QFETCH(QString, stored);
        QFETCH(QStringList, chosen);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, links);
        writeIni("[driver]\ntuio apps without mouse emulation = \"" + stored + "\"\n");
        QTemporaryDir programs;
        QStringList linkNames;
        // The part before ">" is the link itself. These names must not be created as ordinary
        // files below, as the link could then not be made.
        for (const QString& link : links)
            linkNames << link.section('>', 0, 0);
        // What has to exist is the chosen names and the targets of the links. In the chain "step"
        // is a target as well as a link and is skipped, which leaves "plain" and "real.exe" as
        // real files.
        QStringList files = chosen;
        for (const QString& link : links)
            files << link.section('>', 1);
        for (const QString& name : files) {
            if (linkNames.contains(name))
                continue;
            // Opening it for writing is enough to create an empty file. Its content plays no part.
            QFile file(programs.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The targets are given without a folder and are looked up beside the link. That is also
        // why "tool" can be linked to "step" before "step" exists.
        for (const QString& link : links)
            QVERIFY(QFile::link(link.section('>', 1), programs.filePath(link.section('>', 0, 0))));
        SettingsDialog dialog(nullptr);
        dialog.show();

        QString seen;
        // Armed before the click, because the click does not return until the file dialog is
        // closed.
        onNextModal([&](QWidget* modal) {
            auto* files = qobject_cast<QFileDialog*>(modal);
            // For any other window "seen" stays empty, and the comparison after the click reports
            // it.
            if (!files)
                return;
            // Read before the folder is changed below, so it holds what the user would find on
            // opening. One joined text lets a single check cover title, folder, filter and mode.
            seen = QStringList{files->windowTitle(), files->directory().absolutePath(),
                               files->nameFilters().join(';'), QString::number(files->fileMode())}
                       .join('|');
            if (chosen.isEmpty()) {
                files->reject();
                return;
            }
            files->setDirectory(programs.path());
            // The name field takes several files as quoted names with blanks between, as in
            // "app.exe" "other". It is found by the object name it has in Qt's own file dialog.
            files->findChild<QLineEdit*>("fileNameEdit")->setText('"' + chosen.join("\" \"") + '"');
            // QFileDialog declares accept() as protected, while QDialog has it public. The call
            // through the base class is virtual and still runs the file dialog's version.
            static_cast<QDialog*>(files)->accept();
        });
        QTest::mouseClick(dialog.findChild<QPushButton*>("appPlusButton"), Qt::LeftButton);

        QCOMPARE(seen, QStringLiteral("Select one or more executables|/usr/bin|Executables (*)|%1")
                           .arg(int(QFileDialog::ExistingFiles)));
        QCOMPARE(listItems(dialog), shown);
        dialog.accept();
        // Exactly one write with the names in the order shown. In each row the result differs from
        // the stored text, so a write is always due.
        QCOMPARE(driverCalls().filter("tuio apps without mouse emulation"),
                 QStringList{"SZ 0 tuio apps without mouse emulation = " + shown.join('/')});
    }

    void minusButtonRemovesTheSelection_data()
    {
        QTest::addColumn<QString>("stored");
        // Row numbers in the sorted list on screen, not positions in the stored text.
        QTest::addColumn<QList<int>>("selectedRows");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("written");
        // The list shows a, b, c, so row 1 is "b". What is written keeps the stored order, "c/a",
        // and not the sorted one on screen.
        QTest::newRow("one") << "c/a/b" << QList<int>{1} << QStringList{"a", "c"} << "c/a";
        // Rows 0 and 4 are one "a" and the "c": every "a" goes, the duplicate "b" stays as stored.
        QTest::newRow("two, with their duplicates")
            << "a/b/a/c/b" << QList<int>{0, 4} << QStringList{"b", "b"} << "b/b";
        // The text stays "b/a" although the screen shows a, b. Sorting for display alone is no
        // change, so nothing is to be written.
        QTest::newRow("nothing selected") << "b/a" << QList<int>{} << QStringList{"a", "b"} << "b/a";
    }

    void minusButtonRemovesTheSelection()
    {
        QFETCH(QString, stored);
        QFETCH(QList<int>, selectedRows);
        QFETCH(QStringList, shown);
        QFETCH(QString, written);
        writeIni("[driver]\ntuio apps without mouse emulation = \"" + stored + "\"\n");
        SettingsDialog dialog(nullptr);
        dialog.show();
        auto* list = dialog.findChild<QListWidget*>("appListWidget");
        auto* minus = dialog.findChild<QPushButton*>("appMinusButton");
        QVERIFY(!minus->isEnabled());
        // The Select flag adds a row to the selection. The default behaviour would drop the rows
        // selected before it.
        for (int row : selectedRows)
            list->setCurrentRow(row, QItemSelectionModel::Select);
        QCOMPARE(minus->isEnabled(), !selectedRows.isEmpty());

        // A disabled button ignores clicks, so the slot is called by its name to show that it does
        // no harm without a selection.
        if (selectedRows.isEmpty()) // the button is disabled then; the slot itself only rebuilds the list
            QVERIFY(QMetaObject::invokeMethod(&dialog, "on_appMinusButton_clicked"));
        else
            QTest::mouseClick(minus, Qt::LeftButton);

        QCOMPARE(listItems(dialog), shown);
        // Rebuilding the list clears the selection, and the button has to follow.
        QVERIFY(!minus->isEnabled());
        dialog.accept();
        // Written only when it changed.
        QCOMPARE(driverCalls().filter("tuio apps without mouse emulation"),
                 written == stored ? QStringList()
                                   : QStringList{"SZ 0 tuio apps without mouse emulation = " + written});
    }
};

// Creates the application object once and runs all tests in this one process, which is why limits,
// overrides and the call log have to be put back after use.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
