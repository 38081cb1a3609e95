// The settings dialog's form on a plain QDialog, so that only the form is under test: what it does, not how
// it is laid out (the .ui file says that).
#include "TranslationRecorder.h"
#include "ui_SettingsDialog.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <algorithm>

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

class TestSettingsDialogForm : public QObject
{
    Q_OBJECT

private slots:
    // Every text the user reads (title, labels, buttons, group titles, tool tips) passes the look-up in the
    // context "SettingsDialog"; the protocol versions and the empty group title do not.
    void textsPassTranslationLookup()
    {
        TranslationRecorder recorder;
        QDialog dialog;
        Ui::SettingsDialog form;
        form.setupUi(&dialog);

        QStringList shown;
        const auto collect = [&shown](const QString& text) {
            if (!text.isEmpty())
                shown << text;
        };
        collect(dialog.windowTitle());
        for (QWidget* widget : dialog.findChildren<QWidget*>()) {
            collect(widget->toolTip());
            if (auto* label = qobject_cast<QLabel*>(widget))
                collect(label->text());
            else if (auto* button = qobject_cast<QAbstractButton*>(widget))
                collect(button->text());
            else if (auto* group = qobject_cast<QGroupBox*>(widget))
                collect(group->title());
        }
        // The button box's buttons are the toolkit's, translated in its own contexts.
        for (QAbstractButton* button : form.buttonBox->buttons())
            shown.removeOne(button->text());

        QVERIFY(shown.size() > 10);
        for (const QString& text : qAsConst(shown)) {
            QVERIFY2(text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')),
                     qPrintable(QStringLiteral("not translated: ") + text));
        }
        QStringList looked;
        for (const QString& text : qAsConst(shown))
            looked << text.mid(1, text.size() - 2);
        std::sort(looked.begin(), looked.end());
        QStringList recorded = recorder.sources();
        std::sort(recorded.begin(), recorded.end());
        QCOMPARE(recorded, looked);
        QCOMPARE(recorder.contexts(),
                 QVector<QString>(recorder.sources().size(), QStringLiteral("SettingsDialog")).toList());

        QCOMPARE(form.hostAndPortGroupBox->title(), QString());
        QCOMPARE(form.protocolComboBox->count(), 2);
        QCOMPARE(form.protocolComboBox->itemText(0), QStringLiteral("1.1"));
        QCOMPARE(form.protocolComboBox->itemText(1), QStringLiteral("2.0"));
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
        QDialog dialog;
        Ui::SettingsDialog form;
        form.setupUi(&dialog);
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        dialog.show();
        dialog.setResult(-1);
        QAbstractButton* pressed = form.buttonBox->button(QDialogButtonBox::StandardButton(button));
        QVERIFY(pressed);
        QTest::mouseClick(pressed, Qt::LeftButton);
        QCOMPARE(dialog.result(), result);
        QVERIFY(!dialog.isVisible());
    }

    void slotsAreConnectedByName()
    {
        SlotDialog dialog;
        Ui::SettingsDialog form;
        form.setupUi(&dialog);
        form.uninstallButton->click();
        form.displaysUseOwnHostsCheckBox->setChecked(true);
        QCOMPARE(dialog.uninstallClicks, 1);
        QCOMPARE(dialog.ownHostsChanges, 1);
    }
};

QTEST_MAIN(TestSettingsDialogForm)
#include "tst_settingsdialogform.moc"
