// Test-only program: opens a SettingsDialog as the tray menu does, presses Uninstall and answers the boxes
// that appear, reporting each box and the dialog's state on standard output. The uninstall test runs a copy
// of it, because a confirmed uninstall removes the running program's own file.
//
//   settings_uninstall_probe confirm   answer "Uninstall"
//   settings_uninstall_probe cancel    answer the box three times: Cancel button, Escape key, closing it
//   settings_uninstall_probe fail      remove the own file first, so the removal fails; answer "Uninstall"
//   settings_uninstall_probe refuse    answer "Uninstall", then OK on the box that follows
#include "SettingsDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <cstdio>

namespace {

void report(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString describe(QMessageBox* box)
{
    QStringList buttons;
    for (QAbstractButton* button : box->buttons())
        buttons << button->text() + ':' + QString::number(box->buttonRole(button));
    return QStringList{"box",
                       box->text(),
                       box->windowTitle(),
                       QString::number(box->icon()),
                       buttons.join(','),
                       box->defaultButton() ? box->defaultButton()->text() : QString(),
                       box->isModal() ? "modal" : "modeless"}
        .join('|');
}

QAbstractButton* buttonNamed(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons())
        if (button->text() == text)
            return button;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == "fail" && !QFile::remove(QCoreApplication::applicationFilePath())) {
        report("could not remove the own file");
        return 4;
    }

    // The steps, in order: "click" presses Uninstall on the dialog; the others answer the box that is open.
    QStringList steps;
    if (mode == "confirm")
        steps = QStringList{"click", "Uninstall"};
    else if (mode == "cancel")
        steps =
            QStringList{"click", "Cancel", "check", "click", "escape", "check", "click", "close", "check"};
    else if (mode == "fail" || mode == "refuse")
        steps = QStringList{"click", "Uninstall", "OK", "check"};
    else
        return 2;

    QTimer::singleShot(0, [&]() {
        SettingsDialog dialog(nullptr);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&]() {
            if (steps.isEmpty()) {
                poll.stop();
                dialog.reject();
                return;
            }
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            const QString step = steps.first();
            if (step == "click" && modal == &dialog) {
                steps.removeFirst();
                QMetaObject::invokeMethod(dialog.findChild<QPushButton*>("uninstallButton"), "click",
                                          Qt::QueuedConnection);
            } else if (step == "check" && modal == &dialog) {
                steps.removeFirst();
                report(QStringLiteral("dialog open %1").arg(dialog.isVisible()));
            } else if (box && step != "click" && step != "check") {
                steps.removeFirst();
                report(describe(box));
                if (step == "escape")
                    QTest::keyClick(box, Qt::Key_Escape);
                else if (step == "close")
                    box->close();
                else if (QAbstractButton* button = buttonNamed(box, step))
                    button->click();
                else
                    report("no button " + step);
            }
        });
        poll.start(50);
        report(QStringLiteral("dialog result %1").arg(dialog.exec()));
        if (!steps.isEmpty())
            report("steps left: " + steps.join(' '));
        if (mode != "confirm")
            QCoreApplication::exit(0);
    });
    QTimer::singleShot(20000, []() {
        report("timed out");
        QCoreApplication::exit(3);
    });

    const int code = app.exec();
    report(QStringLiteral("event loop ended %1").arg(code));
    return code;
}
