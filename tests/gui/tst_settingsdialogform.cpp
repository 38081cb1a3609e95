// The settings dialog's widget tree, built on a plain QDialog so that only the form is under test.
#include "TranslationRecorder.h"
#include "ui_SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// The items of a box layout by object name; spacers as "spacer WxH".
QStringList layoutItems(QLayout* layout)
{
    QStringList names;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget())
            names << item->widget()->objectName();
        else if (item->layout())
            names << item->layout()->objectName();
        else if (QSpacerItem* spacer = item->spacerItem())
            names << QStringLiteral("spacer %1x%2")
                         .arg(spacer->sizeHint().width())
                         .arg(spacer->sizeHint().height());
    }
    return names;
}

QString policyText(const QSizePolicy& policy)
{
    static const QMap<int, QString> names{
        {QSizePolicy::Fixed, "Fixed"},         {QSizePolicy::Minimum, "Minimum"},
        {QSizePolicy::Maximum, "Maximum"},     {QSizePolicy::Preferred, "Preferred"},
        {QSizePolicy::Expanding, "Expanding"}, {QSizePolicy::MinimumExpanding, "MinimumExpanding"},
        {QSizePolicy::Ignored, "Ignored"}};
    return names.value(policy.horizontalPolicy()) + "/" + names.value(policy.verticalPolicy()) +
           (policy.horizontalStretch() || policy.verticalStretch() ? " stretched" : "");
}

const char* const styleSheet = "QWidget#tuioGlobalPage {\nbackground-color:transparent;\n}\n"
                               "QWidget#tuioIndividualPage {\nbackground-color:transparent;\n}\n"
                               "QWidget#tuioIndividualScrollArea {\nbackground-color:transparent;\n}\n"
                               "QWidget#tuioIndividualScrollAreaContents {\nbackground-color:transparent;\n}";

} // namespace

// A dialog with two by-name slots, to see that the form connects them.
class SlotDialog : public QDialog
{
    Q_OBJECT
public:
    int uninstallClicks = 0;
    int ownHostsChanges = 0;
private slots:
    void on_uninstallButton_clicked() { ++uninstallClicks; }
    void on_displaysUseOwnHostsCheckBox_stateChanged(int) { ++ownHostsChanges; }
};

struct TextRow
{
    const char *object, *property, *text;
};

class TestSettingsDialogForm : public QObject
{
    Q_OBJECT

private:
    QDialog dialog;
    Ui::SettingsDialog form;

    template <typename T> T* item(const char* name) const
    {
        T* found = dialog.findChild<T*>(QString::fromLatin1(name));
        if (!found)
            qWarning("no %s named %s", T::staticMetaObject.className(), name);
        return found;
    }

private slots:
    void initTestCase() { form.setupUi(&dialog); }

    void dialogItself()
    {
        QCOMPARE(dialog.objectName(), QStringLiteral("SettingsDialog"));
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog.size(), QSize(472, 472));
        QCOMPARE(form.hostAndPortStackedWidget->currentWidget(), form.tuioIndividualPage);

        QDialog named;
        named.setObjectName("keptName");
        Ui::SettingsDialog other;
        other.setupUi(&named);
        QCOMPARE(named.objectName(), QStringLiteral("keptName"));
    }

    void widgets_data()
    {
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QString>("sizePolicy");

        struct Row
        {
            const char *name, *cls, *parent, *policy;
        };
        const Row rows[] = {
            {"displaysUseOwnHostsCheckBox", "QCheckBox", "SettingsDialog", "Minimum/Fixed"},
            {"hostAndPortGroupBox", "QGroupBox", "SettingsDialog", "Preferred/Expanding"},
            {"hostAndPortStackedWidget", "QStackedWidget", "hostAndPortGroupBox", "Preferred/Expanding"},
            {"tuioGlobalPage", "QWidget", "hostAndPortStackedWidget", "Preferred/Preferred"},
            {"label", "QLabel", "tuioGlobalPage", "Preferred/Maximum"},
            {"tuioHostLineEdit", "QLineEdit", "tuioGlobalPage", "Expanding/Fixed"},
            {"label_2", "QLabel", "tuioGlobalPage", "Preferred/Maximum"},
            {"tuioPortLineEdit", "QLineEdit", "tuioGlobalPage", "Minimum/Fixed"},
            {"tuioIndividualPage", "QWidget", "hostAndPortStackedWidget", "Preferred/Expanding"},
            {"tuioIndividualScrollArea", "QScrollArea", "tuioIndividualPage", "Expanding/Expanding"},
            {"tuioIndividualScrollAreaContents", "QWidget", "qt_scrollarea_viewport", "Preferred/Expanding"},
            {"streamsGroupBox", "QGroupBox", "SettingsDialog", "Preferred/Preferred"},
            {"webSocketPortLabel", "QLabel", "streamsGroupBox", "Preferred/Preferred"},
            {"webSocketPortLineEdit", "QLineEdit", "streamsGroupBox", "Expanding/Fixed"},
            {"tcpPortLabel", "QLabel", "streamsGroupBox", "Preferred/Preferred"},
            {"tcpPortLineEdit", "QLineEdit", "streamsGroupBox", "Expanding/Fixed"},
            {"listenAddressLabel", "QLabel", "streamsGroupBox", "Preferred/Preferred"},
            {"listenAddressLineEdit", "QLineEdit", "streamsGroupBox", "Expanding/Fixed"},
            {"protocolLabel", "QLabel", "streamsGroupBox", "Preferred/Preferred"},
            {"protocolComboBox", "QComboBox", "streamsGroupBox", "Preferred/Fixed"},
            {"sourceNameLabel", "QLabel", "streamsGroupBox", "Preferred/Preferred"},
            {"sourceNameLineEdit", "QLineEdit", "streamsGroupBox", "Expanding/Fixed"},
            {"webSocketOriginsLabel", "QLabel", "streamsGroupBox", "Preferred/Preferred"},
            {"webSocketOriginsLineEdit", "QLineEdit", "streamsGroupBox", "Expanding/Fixed"},
            {"korvoPacketRateCheckBox", "QCheckBox", "SettingsDialog", "Minimum/Fixed"},
            {"mouseEmulationCheckBox", "QCheckBox", "SettingsDialog", "Minimum/Fixed"},
            {"mouseEmulationGroupBox", "QGroupBox", "SettingsDialog", "Preferred/Preferred"},
            {"appListLabelWindows", "QLabel", "mouseEmulationGroupBox", "Preferred/Preferred"},
            {"appListWidget", "QListWidget", "mouseEmulationGroupBox", "Expanding/Expanding"},
            {"appPlusButton", "QPushButton", "mouseEmulationGroupBox", "Minimum/Minimum"},
            {"appMinusButton", "QPushButton", "mouseEmulationGroupBox", "Minimum/Minimum"},
            {"buttonBox", "QDialogButtonBox", "SettingsDialog", "Expanding/Fixed"},
            {"uninstallButton", "QPushButton", "SettingsDialog", "Minimum/Fixed"},
        };
        for (const Row& row : rows)
            QTest::newRow(row.name) << row.cls << row.parent << row.policy;
    }

    void widgets()
    {
        QWidget* widget = dialog.findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(widget);
        QFETCH(QString, className);
        QFETCH(QString, parentName);
        QFETCH(QString, sizePolicy);
        QCOMPARE(widget->metaObject()->className(), className);
        QCOMPARE(widget->parentWidget()->objectName(), parentName);
        QCOMPARE(policyText(widget->sizePolicy()), sizePolicy);
        QVERIFY(widget->isEnabled());
        if (auto* box = qobject_cast<QCheckBox*>(widget))
            QVERIFY(!box->isChecked());
    }

    void layouts_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::newRow("verticalLayout_7")
            << QStringList{"displaysUseOwnHostsCheckBox", "hostAndPortGroupBox"};
        QTest::newRow("verticalLayout_8") << QStringList{"hostAndPortStackedWidget"};
        QTest::newRow("verticalLayout_3") << QStringList{"horizontalLayout_2", "horizontalLayout_3"};
        QTest::newRow("horizontalLayout_2") << QStringList{"label", "tuioHostLineEdit"};
        QTest::newRow("horizontalLayout_3") << QStringList{"label_2", "tuioPortLineEdit", "spacer 40x20"};
        QTest::newRow("verticalLayout_4") << QStringList{"tuioIndividualScrollArea"};
        QTest::newRow("verticalLayout_5") << QStringList{};
        QTest::newRow("streamsFormLayout")
            << QStringList{"webSocketPortLabel", "webSocketPortLineEdit", "tcpPortLabel",
                           "tcpPortLineEdit",    "listenAddressLabel",    "listenAddressLineEdit",
                           "protocolLabel",      "protocolComboBox",      "sourceNameLabel",
                           "sourceNameLineEdit", "webSocketOriginsLabel", "webSocketOriginsLineEdit"};
        QTest::newRow("verticalLayout_2") << QStringList{"mouseEmulationCheckBox", "mouseEmulationGroupBox"};
        QTest::newRow("verticalLayout")
            << QStringList{"appListLabelWindows", "spacer 20x2", "appListWidget", "horizontalLayout"};
        QTest::newRow("horizontalLayout") << QStringList{"appPlusButton", "appMinusButton", "spacer 40x20"};
    }

    void layouts()
    {
        QLayout* layout = dialog.findChild<QLayout*>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(layout);
        QFETCH(QStringList, items);
        QCOMPARE(layoutItems(layout), items);
    }

    void gridPlacement_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QList<int>>("position"); // row, column, row span, column span
        QTest::newRow("verticalLayout_7") << 0 << QList<int>{0, 0, 1, 3};
        QTest::newRow("streamsGroupBox") << 1 << QList<int>{1, 0, 1, 3};
        QTest::newRow("korvoPacketRateCheckBox") << 2 << QList<int>{11, 0, 1, 2};
        QTest::newRow("verticalLayout_2") << 3 << QList<int>{8, 0, 1, 3};
        QTest::newRow("buttonBox") << 4 << QList<int>{18, 2, 1, 1};
        QTest::newRow("uninstallButton") << 5 << QList<int>{18, 0, 1, 1};
        QTest::newRow("spacer 153x20") << 6 << QList<int>{18, 1, 1, 1};
    }

    void gridPlacement()
    {
        QFETCH(int, index);
        QFETCH(QList<int>, position);
        QCOMPARE(dialog.layout(), form.gridLayout);
        QCOMPARE(form.gridLayout->count(), 7);
        QLayoutItem* entry = form.gridLayout->itemAt(index);
        QString name = entry->widget()   ? entry->widget()->objectName()
                       : entry->layout() ? entry->layout()->objectName()
                                         : QStringLiteral("spacer %1x%2")
                                               .arg(entry->sizeHint().width())
                                               .arg(entry->sizeHint().height());
        QCOMPARE(name, QString::fromLatin1(QTest::currentDataTag()));
        int row, column, rowSpan, columnSpan;
        form.gridLayout->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        QCOMPARE((QList<int>{row, column, rowSpan, columnSpan}), position);
    }

    void properties()
    {
        QCOMPARE(form.verticalLayout_7->spacing(), 4);
        QCOMPARE(form.verticalLayout_7->contentsMargins().bottom(), 0);
        // Left, top and right stay at the default of a nested layout, like verticalLayout_2's.
        const QMargins nestedDefault = form.verticalLayout_2->contentsMargins();
        QCOMPARE(form.verticalLayout_7->contentsMargins(),
                 QMargins(nestedDefault.left(), nestedDefault.top(), nestedDefault.right(), 0));
        QCOMPARE(form.verticalLayout_8->spacing(), 0);
        QCOMPARE(form.verticalLayout_8->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(form.verticalLayout_4->spacing(), 0);
        QCOMPARE(form.verticalLayout_4->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(form.verticalLayout_4->sizeConstraint(), QLayout::SetMinimumSize);
        QCOMPARE(form.verticalLayout_5->sizeConstraint(), QLayout::SetMinimumSize);
        QCOMPARE(form.verticalLayout_2->spacing(), 4);
        QCOMPARE(form.verticalLayout->spacing(), 0);
        QCOMPARE(form.verticalLayout->contentsMargins(), QMargins(8, 4, 8, 8));
        QCOMPARE(form.horizontalLayout->spacing(), 12);

        QCOMPARE(form.label->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        QCOMPARE(form.label_2->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        QCOMPARE(form.tuioPortLineEdit->maximumSize(), QSize(80, QWIDGETSIZE_MAX));
        QCOMPARE(form.webSocketPortLineEdit->maximumSize(), QSize(80, QWIDGETSIZE_MAX));
        QCOMPARE(form.tcpPortLineEdit->maximumSize(), QSize(80, QWIDGETSIZE_MAX));
        QCOMPARE(form.listenAddressLineEdit->placeholderText(), QStringLiteral("127.0.0.1"));
        QCOMPARE(form.protocolComboBox->count(), 2);
        QCOMPARE(form.protocolComboBox->itemText(0), QStringLiteral("1.1"));
        QCOMPARE(form.protocolComboBox->itemText(1), QStringLiteral("2.0"));
        QCOMPARE(form.webSocketPortLabel->buddy(), form.webSocketPortLineEdit);
        QCOMPARE(form.protocolLabel->buddy(), form.protocolComboBox);
        QCOMPARE(form.webSocketOriginsLabel->buddy(), form.webSocketOriginsLineEdit);
        QCOMPARE(form.appPlusButton->maximumSize(), QSize(28, 24));
        QCOMPARE(form.appMinusButton->maximumSize(), QSize(28, 24));
        QCOMPARE(form.tuioIndividualScrollArea->frameShape(), QFrame::NoFrame);
        QVERIFY(form.tuioIndividualScrollArea->widgetResizable());
        QCOMPARE(form.tuioIndividualScrollArea->widget(), form.tuioIndividualScrollAreaContents);
        QCOMPARE(form.hostAndPortStackedWidget->widget(0), form.tuioGlobalPage);
        QCOMPARE(form.hostAndPortStackedWidget->widget(1), form.tuioIndividualPage);
        QCOMPARE(form.appListWidget->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(form.buttonBox->standardButtons(), QDialogButtonBox::Save | QDialogButtonBox::Cancel);
        QCOMPARE(form.buttonBox->buttonRole(form.buttonBox->button(QDialogButtonBox::Save)),
                 QDialogButtonBox::AcceptRole);

        const QString sheet = form.hostAndPortStackedWidget->styleSheet();
        QCOMPARE(sheet.size(), 259);
        QCOMPARE(sheet, QString::fromLatin1(styleSheet));
    }

    static QVector<TextRow> textRows()
    {
        return {
            {"SettingsDialog", "windowTitle", "Korvo TUIO Settings"},
            {"displaysUseOwnHostsCheckBox", "text", "Each display has its own TUIO host and port"},
            {"hostAndPortGroupBox", "title", ""},
            {"label", "text", "Global TUIO server host:"},
            {"label_2", "text", "Global TUIO server port:"},
            {"streamsGroupBox", "title", "Browsers and other clients"},
            {"webSocketPortLabel", "text", "WebSocket port (0 = off):"},
            {"tcpPortLabel", "text", "TCP port (0 = off):"},
            {"listenAddressLabel", "text", "Listen on address:"},
            {"listenAddressLineEdit", "toolTip",
             "The address the WebSocket and TCP ports listen on; 0.0.0.0 listens on every network."},
            {"protocolLabel", "text", "TUIO protocol:"},
            {"sourceNameLabel", "text", "Source name (empty = off):"},
            {"sourceNameLineEdit", "toolTip",
             "Sent as NAME@ADDRESS with every frame, so that an application that merges several touch tables "
             "tells them apart."},
            {"webSocketOriginsLabel", "text", "Other web pages allowed:"},
            {"webSocketOriginsLineEdit", "toolTip",
             "Pages from these origins may read the touches over WebSocket besides local ones, separated by "
             "spaces (for example https://kiosk.example.org:8443)."},
            {"korvoPacketRateCheckBox", "toolTip",
             "When unchecked, TUIO packets will be sent out at a standard rate of 60 per second. When "
             "checked, "
             "packets will be sent out as soon as any data is received from the Korvo that updates the "
             "position "
             "of a touch."},
            {"korvoPacketRateCheckBox", "text", "Send TUIO packets at same rate as Korvo"},
            {"mouseEmulationCheckBox", "toolTip",
             "When checked, Korvo mouse emulation will be enabled, causing touches to produce mouse clicks."},
            {"mouseEmulationCheckBox", "text", "Enable Mouse Emulation"},
            {"appListLabelWindows", "text", "Turn off mouse emulation when these applications are in front:"},
            {"appListWidget", "toolTip",
             "When one of the applications in this list is active and the frontmost application, mouse "
             "emulation "
             "will be automatically disabled.\n"
             "On Wayland desktops that name windows only by app_id, an application matches by its app_id or "
             "by "
             "the command of its desktop file."},
            {"appPlusButton", "text", "+"},
            {"appMinusButton", "text", "-"},
            {"uninstallButton", "text", "Uninstall"},
        };
    }

    void texts_data()
    {
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("text");
        for (const TextRow& row : textRows())
            QTest::addRow("%s %s", row.object, row.property) << row.object << row.property << row.text;
    }

    void texts()
    {
        QFETCH(QString, objectName);
        QFETCH(QString, property);
        QFETCH(QString, text);
        QObject* object =
            objectName == dialog.objectName() ? &dialog : dialog.findChild<QObject*>(objectName);
        QVERIFY(object);
        QCOMPARE(object->property(property.toLatin1().constData()).toString(), text);
    }

    // Every visible text goes through the look-up in the context "SettingsDialog", in order; the empty group
    // box title and the protocol versions do not.
    void textsPassTranslationLookup()
    {
        TranslationRecorder recorder;
        QDialog other;
        Ui::SettingsDialog otherForm;
        otherForm.setupUi(&other);
        QStringList expected;
        for (const TextRow& row : textRows())
            if (*row.text)
                expected << QString::fromUtf8(row.text);
        QCOMPARE(recorder.sources(), expected);
        QCOMPARE(recorder.contexts(), QVector<QString>(23, QStringLiteral("SettingsDialog")).toList());
        QCOMPARE(otherForm.label->text(), QStringLiteral("[Global TUIO server host:]"));
        QCOMPARE(otherForm.hostAndPortGroupBox->title(), QString());
        QCOMPARE(otherForm.protocolComboBox->itemText(1), QStringLiteral("2.0"));
    }

    void buttonBoxClosesTheDialog_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("result");
        QTest::newRow("Save") << int(QDialogButtonBox::Save) << int(QDialog::Accepted);
        QTest::newRow("Cancel") << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
    }

    void buttonBoxClosesTheDialog()
    {
        QFETCH(int, button);
        QFETCH(int, result);
        QDialog other;
        Ui::SettingsDialog otherForm;
        otherForm.setupUi(&other);
        other.show();
        other.setResult(-1);
        QTest::mouseClick(otherForm.buttonBox->button(QDialogButtonBox::StandardButton(button)),
                          Qt::LeftButton);
        QCOMPARE(other.result(), result);
        QVERIFY(!other.isVisible());
    }

    void slotsAreConnectedByName()
    {
        SlotDialog other;
        Ui::SettingsDialog otherForm;
        otherForm.setupUi(&other);
        otherForm.uninstallButton->click();
        otherForm.displaysUseOwnHostsCheckBox->setChecked(true);
        QCOMPARE(other.uninstallClicks, 1);
        QCOMPARE(other.ownHostsChanges, 1);
    }
};

QTEST_MAIN(TestSettingsDialogForm)
#include "tst_settingsdialogform.moc"
