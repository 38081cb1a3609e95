// The settings dialog: edits the TUIO destinations, the WebSocket and TCP listeners with the protocol and
// source name, mouse emulation, the list of applications that switch mouse emulation off, and the packet
// rate; writes them all at once on Save. Also offers uninstalling.
//
// Use (the tray menu's "&Settings..." slot, QMainWidget::showSettingsWindow):
//   1. build a new SettingsDialog with the main widget as parent (a fresh dialog for every opening, so it
//      shows the store as it is now and a row per display connected now);
//   2. disable the menu's change-history, settings and quit actions;
//   3. int result = dialog->exec(), called again for as long as takeShowAnew() says so;
//   4. enable the three actions again and delete the dialog;
//   5. only if result == QDialog::Accepted: ZnApplySettings(), then refresh the status line with
//      ZnTUIOServerStatus(). The dialog itself neither restarts servers nor switches mouse emulation.
// A confirmed uninstall ends exec() with Rejected and has already asked the application to quit.
#ifndef KORVO_SETTINGSDIALOG_H
#define KORVO_SETTINGSDIALOG_H

#include <QDialog>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

class QLineEdit;
class QScrollArea;
namespace Ui {
class SettingsDialog;
}

class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    // Builds the form and loads every control from the preference store. Controls of settings given on the
    // command line are disabled (and not written on Save).
    explicit SettingsDialog(QWidget* parent);
    ~SettingsDialog() override;

    // Hides the dialog, which ends exec() for now; takeShowAnew() then says that exec() is to be called again
    // (it shows the dialog as it was, in front).
    void showAnew();
    bool takeShowAnew();

public slots:
    // Save: writes the settings the user changed in the dialog (never one given on the command line, in no
    // section), asks the driver to take them up (DLL_ZnApiApplyNoReload, once) and closes with Accepted.
    void accept() override;

protected:
    // Tab and Backtab: the field that gets the focus is scrolled into sight, also when the focus comes
    // round from the button row.
    bool focusNextPrevChild(bool next) override;

private slots:
    void on_appListWidget_currentRowChanged(int currentRow);
    void on_appPlusButton_clicked();
    void on_appMinusButton_clicked();
    void on_mouseEmulationCheckBox_stateChanged(int);
    void on_uninstallButton_clicked();
    void on_displaysUseOwnHostsCheckBox_stateChanged(int);

private:
    void buildDisplayRows();
    void syncHostPortPage();
    // Puts everything above the button row into a scroll area, so that the buttons stay on a small screen.
    void makeContentsScroll();
    // Sizes the dialog to its contents, as far as the screen has room; beyond that the contents scroll.
    void fitToContents();
    // Tab from the first field to the last as shown, then the button row; the first field gets the focus.
    void orderTabStops();
    void uninstallApplication();
    void showAppList();
    // The value of each control as it was loaded, by (key, device): Save writes only what differs.
    void rememberShownValues();
    QMap<QPair<QString, unsigned char>, QVariant> shownValues() const;

    Ui::SettingsDialog* ui;
    QWidget* contents = nullptr;
    QScrollArea* scrollArea = nullptr;
    QStringList appList;
    // One (host edit, port edit) per display row, by device handle. The edits belong to the widget tree.
    QMap<unsigned char, QPair<QLineEdit*, QLineEdit*>> deviceEdits;
    QMap<QPair<QString, unsigned char>, QVariant> shown;
    bool showingAnew = false;
};

// Display devices by their "device name" setting, sorted by name (case-sensitive, code unit order). Devices
// with the same name (two screens of one model) each keep their entry, in ascending handle order. A device
// whose name cannot be read gets the empty name.
QMultiMap<QString, unsigned char> ZnDeviceNames();

#endif
