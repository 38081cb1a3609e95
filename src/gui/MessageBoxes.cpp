#include "MessageBoxes.h"

#include "TUIOServerRegistry.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QThread>

namespace {

bool headless = false;

void openWarningBox(const QString& title, const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::NoButton, nullptr);
    QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
    // exec through the event queue: the caller holds driverLock and must not wait for the user.
    QMetaObject::invokeMethod(box, "exec", Qt::QueuedConnection);
}

} // namespace

void showWarningBox(const QString& title, const QString& text)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || headless) {
        // The box's title, then its text: a title that begins the text too would otherwise run into it.
        qWarning().noquote() << title + QStringLiteral(": ") + text;
        return;
    }
    // Widgets may only be created on the GUI thread; from any other thread the creation itself is queued.
    if (QThread::currentThread() == app->thread())
        openWarningBox(title, text);
    else
        QMetaObject::invokeMethod(
            app, [title, text] { openWarningBox(title, text); }, Qt::QueuedConnection);
}

void installWarningPresenter()
{
    ZnSetWarningPresenter(&showWarningBox);
}

void setRunningHeadless(bool on)
{
    headless = on;
}

bool runningHeadless()
{
    return headless;
}

namespace {

QString fatalText(const QString& reason)
{
    return QStringLiteral("Korvo-TUIO-Server failed to start due to a critical error.\nReason: ") + reason;
}

} // namespace

QMessageBox* openFatalBox(const QString& reason)
{
    if (runningHeadless()) {
        qWarning().noquote() << fatalText(reason);
        return nullptr;
    }
    auto* box =
        new QMessageBox(QMessageBox::Critical, QStringLiteral("Korvo-TUIO-Server"), fatalText(reason));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

void showInformationBox(const QString& text)
{
    if (runningHeadless()) {
        qWarning().noquote() << text;
        return;
    }
    QMessageBox box(QMessageBox::Information, QStringLiteral("Korvo TUIO"), text);
    box.exec();
}
