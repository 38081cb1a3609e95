// Renders the tray menu as the program should show it, for comparison with a screenshot of the real one.
// Usage: e2e_menu_reference OUTPUT.png STATUS-LINE (run on the same display as the program).
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3)
        return 2;
    QMenu menu;
    menu.addAction(QStringLiteral("Korvo TUIO"))->setEnabled(false);
    menu.addAction(QString::fromUtf8("Copyright \u00a9 2026 The Korvo TUIO authors"))->setEnabled(false);
    menu.addAction(QString::fromLocal8Bit(argv[2]))->setEnabled(false);
    menu.addSeparator();
    menu.addAction(QStringLiteral("&Settings..."));
    menu.addAction(QStringLiteral("&Change History"));
    menu.addAction(QStringLiteral("C&alibrate..."));
    menu.addSeparator();
    menu.addAction(QStringLiteral("&Quit"));
    menu.ensurePolished();
    menu.adjustSize();
    return menu.grab().toImage().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
