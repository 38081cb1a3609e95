#include "SettingsDialog.h"

#include "ProcessQueries.h"
#include "SelfRemoval.h"
#include "Uninstall.h"
#include "driver.h"
#include "prefs.h"
#include "ui_SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

// Base 10; 0 for an empty or non-numeric text, which the store reads back as the default port (a listener's
// default is off).
int portValue(const QLineEdit* edit)
{
    return edit->text().toInt(nullptr, 10);
}

// A port from bottom to 65535. QIntValidator lets a number above the top with as many digits stand as
// Intermediate, so that 70000 could be saved and end up as another port; this one refuses it as typed.
class PortValidator : public QIntValidator
{
public:
    PortValidator(int bottom, QObject* parent) : QIntValidator(bottom, 65535, parent) {}

    State validate(QString& input, int& pos) const override
    {
        const State state = QIntValidator::validate(input, pos);
        return state == Intermediate && input.toLongLong() > top() ? Invalid : state;
    }
};

// The form's contents at their full size. Unlike QScrollArea's own, the hint follows the contents as they
// change (a page switch) and is not capped at a size of its own; the dialog caps it at the screen.
class FittingScrollArea : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;

    QSize sizeHint() const override
    {
        if (widget() == nullptr)
            return QScrollArea::sizeHint();
        const int frame = 2 * frameWidth();
        return widget()->sizeHint() + QSize(frame, frame);
    }
};

// The option that overrides a setting, for the tooltip of its greyed-out field.
QString overridingOption(const char* key)
{
    static const QMap<QString, QString> options{
        {QStringLiteral("tuio host"), QStringLiteral("-b")},
        {QStringLiteral("tuio port"), QStringLiteral("-p")},
        {QStringLiteral("tuio mouse emulation"), QStringLiteral("-m")},
        {QStringLiteral("tuio apps without mouse emulation"), QStringLiteral("-n")},
        {QStringLiteral("tuio send packets at korvo rate"), QStringLiteral("-r")},
        {QStringLiteral("tuio websocket port"), QStringLiteral("--websocket-port")},
        {QStringLiteral("tuio tcp port"), QStringLiteral("--tcp-port")},
        {QStringLiteral("tuio protocol"), QStringLiteral("--protocol")},
        {QStringLiteral("tuio source name"), QStringLiteral("--source")},
    };
    return options.value(QString::fromUtf8(key));
}

// A field whose setting was given on the command line is greyed out and says why.
void lockIfOverridden(QWidget* field, const char* key)
{
    const bool overridden = prefIsOverridden(key);
    field->setEnabled(!overridden);
    if (!overridden)
        return;
    const QString option = overridingOption(key);
    const QString why = option.isEmpty() ? QStringLiteral("set on the command line for this run")
                                         : QStringLiteral("set by %1 for this run").arg(option);
    field->setToolTip(field->toolTip().isEmpty() ? why : why + QStringLiteral("\n\n") + field->toolTip());
}

} // namespace

QMultiMap<QString, unsigned char> ZnDeviceNames()
{
    QList<QPair<QString, unsigned char>> found;
    for (int index = 0;; ++index) {
        const unsigned char device = DLL_ZnApiGetRelativeDevice(index);
        if (device == 0)
            break;
        char buffer[1024] = {};
        DLL_ZnApiGetSettingSZ(device, "device name", buffer, sizeof buffer);
        buffer[sizeof buffer - 1] = '\0';
        found.append(qMakePair(QString::fromUtf8(buffer), device));
    }
    // A multi-map hands out equal keys latest first: inserted backwards, they come out in handle order.
    QMultiMap<QString, unsigned char> names;
    for (auto it = found.crbegin(); it != found.crend(); ++it)
        names.insert(it->first, it->second);
    return names;
}

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent), ui(new Ui::SettingsDialog)
{
    ui->setupUi(this);
    setModal(true);
    makeContentsScroll();

    ui->mouseEmulationCheckBox->setChecked(prefGetSetting("tuio mouse emulation", ZnPrefBool, 0).toBool());
    lockIfOverridden(ui->mouseEmulationCheckBox, "tuio mouse emulation");

    ui->appMinusButton->setEnabled(false);

    ui->tuioHostLineEdit->setText(prefGetSetting("tuio host", ZnPrefString, 0).toString());
    lockIfOverridden(ui->tuioHostLineEdit, "tuio host");

    ui->tuioPortLineEdit->setText(QString::number(prefGetSetting("tuio port", ZnPrefDWORD, 0).toInt()));
    lockIfOverridden(ui->tuioPortLineEdit, "tuio port");
    ui->tuioPortLineEdit->setValidator(new PortValidator(1, this));

    ui->mouseEmulationGroupBox->setEnabled(ui->mouseEmulationCheckBox->isChecked());

    appList = prefGetSetting("tuio apps without mouse emulation", ZnPrefStringList, 0).toStringList();
    showAppList();
    lockIfOverridden(ui->appListWidget, "tuio apps without mouse emulation");
    lockIfOverridden(ui->appPlusButton, "tuio apps without mouse emulation");
    // Next to the list: what the user must do before this desktop shows us native windows.
    const QString advice = QString::fromStdString(frontWindowSourceAdvice());
    if (!advice.isEmpty()) {
        auto* label = new QLabel(advice, ui->mouseEmulationGroupBox);
        label->setObjectName(QStringLiteral("frontWindowAdviceLabel"));
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto* layout = static_cast<QBoxLayout*>(ui->mouseEmulationGroupBox->layout());
        layout->insertWidget(layout->indexOf(ui->appListLabelWindows) + 1, label);
    }

    ui->korvoPacketRateCheckBox->setChecked(
        prefGetSetting("tuio send packets at korvo rate", ZnPrefBool, 0).toBool());
    lockIfOverridden(ui->korvoPacketRateCheckBox, "tuio send packets at korvo rate");

    ui->displaysUseOwnHostsCheckBox->setChecked(
        prefGetSetting("tuio displays have own host", ZnPrefBool, 0).toBool());

    // The listeners and the wire format; 0 turns a port off, an empty source name sends none.
    const auto portField = [this](QLineEdit* edit, const char* key) {
        edit->setText(QString::number(prefGetSetting(key, ZnPrefDWORD, 0).toInt()));
        lockIfOverridden(edit, key);
        edit->setValidator(new PortValidator(0, this));
    };
    portField(ui->webSocketPortLineEdit, "tuio websocket port");
    portField(ui->tcpPortLineEdit, "tuio tcp port");
    ui->listenAddressLineEdit->setText(prefGetSetting("tuio listen address", ZnPrefString, 0).toString());
    lockIfOverridden(ui->listenAddressLineEdit, "tuio listen address");
    // The program sends 2.0 only for "2.0" and 1.1 for anything else, so that is what the box shows.
    const QString protocol = prefGetSetting("tuio protocol", ZnPrefString, 0).toString().trimmed();
    ui->protocolComboBox->setCurrentIndex(protocol == QLatin1String("2.0") ? 1 : 0);
    lockIfOverridden(ui->protocolComboBox, "tuio protocol");
    ui->sourceNameLineEdit->setText(prefGetSetting("tuio source name", ZnPrefString, 0).toString());
    lockIfOverridden(ui->sourceNameLineEdit, "tuio source name");
    ui->webSocketOriginsLineEdit->setText(
        prefGetSetting("tuio websocket origins", ZnPrefString, 0).toString());
    lockIfOverridden(ui->webSocketOriginsLineEdit, "tuio websocket origins");

    buildDisplayRows();
    syncHostPortPage();
    rememberShownValues();
    orderTabStops();
}

QMap<QPair<QString, unsigned char>, QVariant> SettingsDialog::shownValues() const
{
    QMap<QPair<QString, unsigned char>, QVariant> values;
    const auto put = [&values](const char* key, unsigned char device, const QVariant& value) {
        values.insert(qMakePair(QString::fromUtf8(key), device), value);
    };
    put("tuio host", 0, ui->tuioHostLineEdit->text());
    put("tuio port", 0, portValue(ui->tuioPortLineEdit));
    put("tuio mouse emulation", 0, ui->mouseEmulationCheckBox->isChecked());
    put("tuio apps without mouse emulation", 0, appList);
    put("tuio send packets at korvo rate", 0, ui->korvoPacketRateCheckBox->isChecked());
    put("tuio displays have own host", 0, ui->displaysUseOwnHostsCheckBox->isChecked());
    put("tuio websocket port", 0, portValue(ui->webSocketPortLineEdit));
    put("tuio tcp port", 0, portValue(ui->tcpPortLineEdit));
    put("tuio listen address", 0, ui->listenAddressLineEdit->text());
    put("tuio protocol", 0, ui->protocolComboBox->currentText());
    put("tuio source name", 0, ui->sourceNameLineEdit->text());
    put("tuio websocket origins", 0, ui->webSocketOriginsLineEdit->text());
    for (auto it = deviceEdits.cbegin(); it != deviceEdits.cend(); ++it) {
        put("tuio host", it.key(), it.value().first->text());
        put("tuio port", it.key(), portValue(it.value().second));
    }
    return values;
}

void SettingsDialog::rememberShownValues()
{
    shown = shownValues();
}

SettingsDialog::~SettingsDialog()
{
    delete ui;
}

void SettingsDialog::showAppList()
{
    ui->appListWidget->clear();
    ui->appListWidget->addItems(appList);
    ui->appListWidget->sortItems(Qt::AscendingOrder);
}

void SettingsDialog::buildDisplayRows()
{
    const QMultiMap<QString, unsigned char> devices = ZnDeviceNames();
    QWidget* contents = ui->tuioIndividualScrollAreaContents;
    QVBoxLayout* rows = ui->verticalLayout_5;
    deviceEdits.clear();

    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        const unsigned char device = it.value();

        auto* group = new QVBoxLayout();
        group->setSpacing(2);
        // Rows are keyed by handle; displays named alike are told apart by it.
        const QString label = devices.count(it.key()) > 1
                                  ? QStringLiteral("%1 (display %2)").arg(it.key()).arg(device)
                                  : it.key();
        group->addWidget(new QLabel(label, contents));

        auto* row = new QHBoxLayout();
        row->addWidget(new QLabel(QStringLiteral("Host:"), contents));
        auto* hostEdit = new QLineEdit(contents);
        hostEdit->setText(prefGetSetting("tuio host", ZnPrefString, device).toString());
        row->addWidget(hostEdit);
        row->addWidget(new QLabel(QStringLiteral("  Port:"), contents));
        auto* portEdit = new QLineEdit(contents);
        portEdit->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        portEdit->setMaximumWidth(75);
        portEdit->setValidator(new PortValidator(1, this));
        portEdit->setText(QString::number(prefGetSetting("tuio port", ZnPrefDWORD, device).toInt()));
        row->addWidget(portEdit);
        group->addLayout(row);

        rows->addLayout(group);
        deviceEdits.insert(device, qMakePair(hostEdit, portEdit));
    }
    // The scroll area keeps the size hint of its contents from the first time it was asked, before the rows
    // existed; handing the contents over again makes it ask anew, so the page can grow with its rows.
    ui->tuioIndividualScrollArea->setWidget(ui->tuioIndividualScrollArea->takeWidget());
    ui->tuioIndividualScrollArea->updateGeometry();
}

void SettingsDialog::syncHostPortPage()
{
    QStackedWidget* pages = ui->hostAndPortStackedWidget;
    if (ui->displaysUseOwnHostsCheckBox->isChecked()) {
        ui->tuioGlobalPage->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        pages->setCurrentIndex(1);
        ui->tuioIndividualPage->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        ui->hostAndPortGroupBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    } else {
        ui->tuioIndividualPage->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        pages->setCurrentIndex(0);
        ui->tuioGlobalPage->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        ui->hostAndPortGroupBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    }
    // The new size policies would reach the dialog's layout only through posted layout requests, one level
    // at a time; take them up now, bottom to top, so that the size hint is the shown page's.
    ui->hostAndPortStackedWidget->layout()->activate();
    ui->hostAndPortGroupBox->layout()->activate();
    contents->layout()->activate();
    scrollArea->updateGeometry();
    layout()->activate();
    fitToContents();
}

void SettingsDialog::fitToContents()
{
    // Not adjustSize(): it caps a window at two thirds of the screen, which cut the form off on screens that
    // had room for it.
    const QRect available = screen()->availableGeometry();
    // The window manager's frame: known once it framed the window, else a title bar's height.
    QSize frame = frameGeometry().size() - size();
    if (!isVisible() || frame.isEmpty())
        frame = QSize(0, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this));
    const QSize room = available.size() - frame;
    QSize want = sizeHint();
    if (want.height() > room.height()) {
        // The form scrolls: room beside it for the scroll bar, so that nothing needs a horizontal one.
        want.rwidth() += scrollArea->verticalScrollBar()->sizeHint().width();
    }
    resize(want.boundedTo(room).expandedTo(minimumSizeHint()));
    if (!isVisible())
        return;
    // Grown on the screen: kept on it.
    QRect shownAt = frameGeometry();
    shownAt.moveBottom(std::min(shownAt.bottom(), available.bottom()));
    shownAt.moveRight(std::min(shownAt.right(), available.right()));
    shownAt.moveTopLeft(
        QPoint(std::max(shownAt.left(), available.left()), std::max(shownAt.top(), available.top())));
    if (shownAt.topLeft() != frameGeometry().topLeft())
        move(shownAt.topLeft());
}

bool SettingsDialog::focusNextPrevChild(bool next)
{
    if (!QDialog::focusNextPrevChild(next))
        return false;
    QWidget* focused = focusWidget();
    if (focused != nullptr && scrollArea->isAncestorOf(focused))
        scrollArea->ensureWidgetVisible(focused);
    return true;
}

void SettingsDialog::showAnew()
{
    showingAnew = true;
    hide();
}

bool SettingsDialog::takeShowAnew()
{
    return std::exchange(showingAnew, false);
}

void SettingsDialog::orderTabStops()
{
    // The form was moved into the scroll area after the .ui set up its focus chain, which left the chain
    // reversed; Tab walks the fields as they are shown, top to bottom, then the button row left to right.
    QList<QWidget*> chain{ui->displaysUseOwnHostsCheckBox, ui->tuioHostLineEdit, ui->tuioPortLineEdit};
    for (auto it = deviceEdits.cbegin(); it != deviceEdits.cend(); ++it)
        chain << it.value().first << it.value().second;
    chain << ui->webSocketPortLineEdit << ui->tcpPortLineEdit << ui->listenAddressLineEdit
          << ui->protocolComboBox << ui->sourceNameLineEdit << ui->webSocketOriginsLineEdit
          << ui->mouseEmulationCheckBox << ui->appListWidget << ui->appPlusButton << ui->appMinusButton
          << ui->korvoPacketRateCheckBox << ui->uninstallButton;
    QLayout* buttons = ui->buttonBox->layout();
    for (int index = 0; index < buttons->count(); ++index)
        if (QWidget* button = buttons->itemAt(index)->widget())
            chain << button;
    for (int index = 1; index < chain.size(); ++index)
        QWidget::setTabOrder(chain[index - 1], chain[index]);
    // The first field the user can change has the focus when the dialog opens.
    for (QWidget* field : qAsConst(chain)) {
        if (field->isEnabled() && field->focusPolicy() != Qt::NoFocus) {
            field->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
}

void SettingsDialog::makeContentsScroll()
{
    // Everything above the button row moves, in its place, into a grid inside a scroll area.
    QGridLayout* grid = ui->gridLayout;
    int buttonRow = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(grid->indexOf(ui->buttonBox), &buttonRow, &column, &rowSpan, &columnSpan);
    contents = new QWidget;
    contents->setObjectName(QStringLiteral("settingsContents"));
    auto* contentGrid = new QGridLayout(contents);
    contentGrid->setContentsMargins(0, 0, 0, 0);
    for (int row = 0; row < buttonRow; ++row)
        contentGrid->setRowStretch(row, grid->rowStretch(row));
    for (int index = grid->count() - 1; index >= 0; --index) {
        int row = 0;
        grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        if (row >= buttonRow)
            continue;
        QLayoutItem* item = grid->takeAt(index);
        if (QWidget* widget = item->widget()) {
            const Qt::Alignment alignment = item->alignment();
            delete item;
            contentGrid->addWidget(widget, row, column, rowSpan, columnSpan, alignment);
        } else if (QLayout* inner = item->layout()) {
            contentGrid->addLayout(inner, row, column, rowSpan, columnSpan, item->alignment());
        } else {
            contentGrid->addItem(item, row, column, rowSpan, columnSpan, item->alignment());
        }
    }
    scrollArea = new FittingScrollArea(this);
    scrollArea->setObjectName(QStringLiteral("settingsScrollArea"));
    scrollArea->setFrameShape(QFrame::NoFrame);
    // Its fields take the focus, not the area: the area scrolls to the focused field by itself.
    scrollArea->setFocusPolicy(Qt::NoFocus);
    ui->tuioIndividualScrollArea->setFocusPolicy(Qt::NoFocus);
    scrollArea->setWidgetResizable(true);
    scrollArea->setWidget(contents);
    grid->addWidget(scrollArea, 0, 0, 1, grid->columnCount());
}

void SettingsDialog::accept()
{
    // Only what the user changed is written: the store keeps what others wrote meanwhile, and a value given
    // on the command line holds for this run only, in no section of the store.
    QStringList failed;
    const QMap<QPair<QString, unsigned char>, QVariant> now = shownValues();
    const auto save = [&](const char* key, ZnPrefType type, unsigned char device) {
        const auto id = qMakePair(QString::fromUtf8(key), device);
        const QVariant value = now.value(id);
        if (prefIsOverridden(key) || value == shown.value(id))
            return;
        if (!prefSetSetting(key, value, type, device))
            failed << (device == 0 ? QString::fromUtf8(key)
                                   : QStringLiteral("%1 (display %2)").arg(QString::fromUtf8(key)).arg(device));
    };
    save("tuio host", ZnPrefString, 0);
    save("tuio port", ZnPrefDWORD, 0);
    save("tuio mouse emulation", ZnPrefBool, 0);
    save("tuio apps without mouse emulation", ZnPrefStringList, 0);
    save("tuio send packets at korvo rate", ZnPrefBool, 0);
    save("tuio displays have own host", ZnPrefBool, 0);
    save("tuio websocket port", ZnPrefDWORD, 0);
    save("tuio tcp port", ZnPrefDWORD, 0);
    save("tuio listen address", ZnPrefString, 0);
    save("tuio protocol", ZnPrefString, 0);
    save("tuio source name", ZnPrefString, 0);
    save("tuio websocket origins", ZnPrefString, 0);
    // Rows count also while per-display destinations are off, so that switching them on later finds what
    // the user typed.
    for (auto it = deviceEdits.cbegin(); it != deviceEdits.cend(); ++it) {
        save("tuio host", ZnPrefString, it.key());
        save("tuio port", ZnPrefDWORD, it.key());
    }

    if (!failed.isEmpty()) {
        // The dialog stays open with what the user typed, so that the save can be tried again.
        qDebug() << "Could not save the settings:" << failed.join(QStringLiteral(", "));
        QMessageBox box(this);
        box.setIcon(QMessageBox::Warning);
        box.setWindowTitle(QStringLiteral("Korvo TUIO"));
        box.setText(QStringLiteral("The settings could not be saved."));
        box.setInformativeText(QStringLiteral("The driver's settings store refused: %1.\n\nCheck that the driver's "
                                              "settings folder is writable and the disk is not full.")
                                   .arg(failed.join(QStringLiteral(", "))));
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return;
    }

    DLL_ZnApiApplyNoReload();
    deviceEdits.clear();
    QDialog::accept();
}

void SettingsDialog::on_appListWidget_currentRowChanged(int currentRow)
{
    ui->appMinusButton->setEnabled(currentRow != -1);
}

void SettingsDialog::on_appPlusButton_clicked()
{
    // Programs on this system carry no suffix, so the dialog starts among them and offers every file; a
    // trailing ".exe" is still dropped so that names match the frontmost-process names.
    const QStringList paths =
        QFileDialog::getOpenFileNames(this, tr("Select one or more executables"), QStringLiteral("/usr/bin"),
                                      tr("Executables (*)"), nullptr, QFileDialog::Options());

    static const QRegularExpression separator(QStringLiteral("(/|\\\\)"));
    for (const QString& path : paths) {
        // Front processes are known by the file their exe link names, so a picked link (/usr/bin/animate)
        // is stored as the program it leads to (animate-im6.q16).
        const QString resolved = QFileInfo(path).canonicalFilePath();
        QString name = (resolved.isEmpty() ? path : resolved).section(separator, -1, -1);
        if (name.endsWith(QLatin1String(".exe"), Qt::CaseSensitive))
            name.chop(4);
        appList.append(name);
    }

    // Each name once; sorted so that the stored list does not depend on hashing.
    const QSet<QString> distinct(appList.cbegin(), appList.cend());
    appList = QStringList(distinct.cbegin(), distinct.cend());
    std::sort(appList.begin(), appList.end());
    showAppList();
}

void SettingsDialog::on_appMinusButton_clicked()
{
    const QList<QListWidgetItem*> selected = ui->appListWidget->selectedItems();
    for (const QListWidgetItem* item : selected)
        appList.removeAll(item->text());
    showAppList();
}

void SettingsDialog::on_mouseEmulationCheckBox_stateChanged(int)
{
    ui->mouseEmulationGroupBox->setEnabled(ui->mouseEmulationCheckBox->isChecked());
}

void SettingsDialog::on_uninstallButton_clicked()
{
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Korvo TUIO"));
    box.setText(QStringLiteral("Are you sure you want to uninstall Korvo TUIO?"));
    QPushButton* uninstall = box.addButton(QStringLiteral("Uninstall"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.exec();
    if (box.clickedButton() == uninstall)
        uninstallApplication();
}

void SettingsDialog::on_displaysUseOwnHostsCheckBox_stateChanged(int)
{
    syncHostPortPage();
}

namespace {

QString fileList(const std::vector<std::string>& files)
{
    QStringList lines;
    for (const std::string& file : files)
        lines << QFile::decodeName(QByteArray::fromStdString(file));
    return lines.join(QLatin1Char('\n'));
}

void showUninstallBox(QMessageBox::Icon icon, const QString& text)
{
    QMessageBox box(icon, QStringLiteral("Korvo TUIO"), text, QMessageBox::Ok);
    box.exec();
}

} // namespace

void SettingsDialog::uninstallApplication()
{
    const UninstallPlan plan = uninstallPlan();
    // A package manager's files are its own to remove: removing them here would leave its records wrong.
    if (!plan.package.empty()) {
        const QString package = QString::fromStdString(plan.package);
        showUninstallBox(QMessageBox::Information,
                         QStringLiteral("Korvo TUIO was installed by the package \"%1\". Remove it with your "
                                        "package manager, for example:\nsudo apt remove %1")
                             .arg(package));
        return;
    }
    if (!plan.buildFolder.empty()) {
        showUninstallBox(
            QMessageBox::Information,
            QStringLiteral("Korvo TUIO runs from its build folder, where nothing was installed:\n%1"
                           "\n\nThere is nothing to uninstall; delete that folder to remove it.")
                .arg(QFile::decodeName(QByteArray::fromStdString(plan.buildFolder))));
        return;
    }
    std::vector<std::string> files = plan.entries;
    if (!plan.executable.empty())
        files.push_back(plan.executable);
    // Nothing is removed unless all of it can be: a half-removed install helps nobody.
    const std::vector<std::string> blocked = unremovableFiles(files);
    if (!blocked.empty()) {
        showUninstallBox(QMessageBox::Warning,
                         QStringLiteral("Uninstallation failed. You may not remove these files (ask whoever "
                                        "installed Korvo TUIO):\n") +
                             fileList(blocked));
        return;
    }
    // The helper of this install stops before its files go.
    stopUserUnit(plan.userUnit);
    std::vector<std::string> failed = removeFiles(plan.entries);
    if (plan.executable.empty() || !deleteOwnExecutable())
        failed.push_back(plan.executable.empty() ? std::string("the Korvo TUIO program file")
                                                 : plan.executable);
    removeEmptyFolders(plan);
    if (!failed.empty()) {
        showUninstallBox(QMessageBox::Warning,
                         QStringLiteral("Uninstallation failed. These files could not be removed:\n") +
                             fileList(failed));
        return;
    }
    if (!plan.leftForRoot.empty()) {
        QStringList quoted;
        for (const std::string& file : plan.leftForRoot)
            quoted << QFile::decodeName(QByteArray::fromStdString(file));
        showUninstallBox(
            QMessageBox::Information,
            QStringLiteral("Korvo TUIO was removed. Only root may remove this file of it:\n%1\n\n"
                           "Remove it with:\nsudo rm %2 && sudo udevadm control --reload")
                .arg(fileList(plan.leftForRoot), quoted.join(QLatin1Char(' '))));
    }
    reject();
    QCoreApplication::quit();
}
