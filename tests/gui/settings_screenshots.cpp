// Takes the documentation screenshots of the settings dialog (both pages) and the change-history window.
// Run by take-screenshots.sh on a virtual X display; writes PNG files into the folder given as argument.
#include "ChangeHistoryWindow.h"
#include "SettingsDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstdlib>

namespace {

bool save(QWidget& window, const QString& path)
{
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return false;
    QTest::qWait(300);
    const bool ok = window.grab().save(path);
    std::printf("%s %s %dx%d\n", ok ? "wrote" : "could not write", qPrintable(path), window.width(),
                window.height());
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: settings_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));

    // A private driver home with three named displays and a few settings.
    QTemporaryDir home;
    QFile ini(home.filePath("znkorvo.ini"));
    if (!home.isValid() || !ini.open(QIODevice::WriteOnly))
        return 1;
    ini.write("[driver]\ntuio host = \"192.168.1.20\"\ntuio port = 3333\n"
              "tuio apps without mouse emulation = \"vlc/obs/firefox\"\n"
              "[display 1]\ndevice name = \"Left Table\"\ntuio host = \"192.168.1.20\"\ntuio port = 3333\n"
              "[display 2]\ndevice name = \"Right Table\"\ntuio host = \"192.168.1.21\"\ntuio port = 3334\n"
              "[display 3]\ndevice name = \"Wall\"\ntuio host = \"wall.local\"\ntuio port = 3335\n");
    ini.close();
    setenv("ZNKORVO_HOME", home.path().toLocal8Bit().constData(), 1);

    bool ok = true;
    {
        SettingsDialog dialog(nullptr);
        dialog.findChild<QListWidget*>("appListWidget")->setCurrentRow(1);
        ok &= save(dialog, out.filePath("settings-global.png"));
        dialog.findChild<QCheckBox*>("displaysUseOwnHostsCheckBox")->setChecked(true);
        ok &= save(dialog, out.filePath("settings-per-display.png"));
        dialog.reject();
    }
    {
        ChangeHistoryWindow window(nullptr);
        ok &= save(window, out.filePath("change-history.png"));
    }
    return ok ? 0 : 1;
}
