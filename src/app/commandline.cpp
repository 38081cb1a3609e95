#include "commandline.h"

#include "MessageBoxes.h"
#include "prefs.h"

#include <QMessageBox>
#include <QStringList>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is(const char* arg, const char* longForm, const char* shortForm)
{
    return std::strcmp(arg, longForm) == 0 || std::strcmp(arg, shortForm) == 0;
}

bool startsWithDash(const char* arg)
{
    return arg[0] == '-';
}

// Leading digits as atoi reads them, but a value past the int range is clamped instead of being undefined.
int portNumber(const char* text)
{
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

QString argText(const char* arg)
{
    return QString::fromLocal8Bit(arg);
}

bool showUsage()
{
    if (runningHeadless()) {
        // Nobody could close a box: the text goes to the terminal instead.
        QString text = usageText();
        text.remove(QStringLiteral("<pre>")).remove(QStringLiteral("</pre>"));
        std::fputs(text.toLocal8Bit().constData(), stderr);
        return false;
    }
    QMessageBox box;
    box.setTextFormat(Qt::RichText);
    box.setText(usageText());
    box.exec();
    return false;
}

} // namespace

QString usageText()
{
    return QStringLiteral("<pre>"
                          "Usage:  Korvo TUIO [OPTIONS]\n"
                          "Options:\n"
                          " -b, --bind-address      Specify host / bind address of TUIO server\n"
                          " -p, --port              Specify port of TUIO server\n"
                          " -m, --mouse-emulation   Specify 1 or 0 to set whether mouse emulation will\n"
                          "                         be enabled at startup.\n"
                          " -n, --no-mouse-in-apps  Specify one or more process names.  Whenever a process\n"
                          "                         matching one of the names is frontmost mouse emulation\n"
                          "                         will be automatically disabled.\n"
                          " -r, --use-korvo-rate\t Specify 1 or 0 to set whether TUIO packets will be sent\n"
                          "                         out at the same rate as the Korvo data rate.\n"
                          "     --websocket-port    Specify a port on which WebSocket clients (browsers)\n"
                          "                         receive TUIO; 0 turns it off.\n"
                          "     --tcp-port          Specify a port on which TCP clients receive TUIO;\n"
                          "                         0 turns it off.\n"
                          "     --protocol          Specify 1.1 or 2.0: the TUIO version to send.\n"
                          "     --source            Specify a source name that tells this sender apart.\n"
                          " -h, --help              Displays this message\n"
                          "</pre>");
}

bool parseBoolOption(const char* text, bool* invalid)
{
    if (!text) {
        *invalid = true;
        return false;
    }
    if (qstricmp(text, "on") == 0)
        return true;
    if (qstricmp(text, "off") == 0)
        return false;
    bool ok = false;
    const int number = QString::fromLocal8Bit(text).toInt(&ok, 10);
    if (ok && (number == 0 || number == 1))
        return number == 1;
    *invalid = true;
    return false;
}

bool parseCommandLine(int argc, char** argv)
{
    if (argc < 2)
        return true;

    bool invalid = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!startsWithDash(arg) || is(arg, "--help", "-h"))
            return showUsage();
        if (std::strlen(arg) > 4 && std::strncmp(arg, "-psn", 4) == 0)
            continue;
        if (is(arg, "--no-icon", "-i"))
            continue;
        if (i == argc - 1)
            return showUsage();

        const char* value = argv[i + 1];
        const char* switchKey = nullptr;
        if (is(arg, "--bind-address", "-b")) {
            prefSetOverride("tuio host", argText(value));
            ++i;
        } else if (is(arg, "--port", "-p")) {
            prefSetOverride("tuio port", portNumber(value));
            ++i;
        } else if (is(arg, "--mouse-emulation", "-m")) {
            switchKey = "tuio mouse emulation";
        } else if (is(arg, "--hide-cursor", "-c")) {
            switchKey = "tuio hide cursor";
        } else if (is(arg, "--no-mouse-in-apps", "-n")) {
            QStringList apps;
            while (i + 1 < argc && !startsWithDash(argv[i + 1]))
                apps.append(argText(argv[++i]));
            prefSetOverride("tuio apps without mouse emulation", apps);
        } else if (std::strcmp(arg, "--websocket-port") == 0) {
            prefSetOverride("tuio websocket port", portNumber(value));
            ++i;
        } else if (std::strcmp(arg, "--tcp-port") == 0) {
            prefSetOverride("tuio tcp port", portNumber(value));
            ++i;
        } else if (std::strcmp(arg, "--protocol") == 0) {
            if (std::strcmp(value, "1.1") != 0 && std::strcmp(value, "2.0") != 0)
                return showUsage();
            prefSetOverride("tuio protocol", argText(value));
            ++i;
        } else if (std::strcmp(arg, "--source") == 0) {
            prefSetOverride("tuio source name", argText(value));
            ++i;
        } else if (is(arg, "--use-korvo-rate", "-r")) {
            switchKey = "tuio send packets at korvo rate";
        } else {
            return showUsage();
        }

        if (switchKey) {
            const bool on = parseBoolOption(value, &invalid);
            if (invalid)
                return showUsage();
            prefSetOverride(switchKey, on);
            ++i;
        }
    }
    return true;
}
