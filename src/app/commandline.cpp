/*
 * Turns the program's arguments into preference overrides for this run and tells the caller
 * whether to start, or to end after help or a mistake. parseCommandLine walks the arguments from
 * left to right, checks each value with the small helpers and records it through prefSetOverride
 * at once. The first bad argument or help request ends the walk through showUsage, whose outcome
 * is handed straight back; overrides recorded before that point are not undone here. The settings
 * request is no override but a flag of this file, read later through settingsRequested. The
 * headless state must be set before parsing, since showUsage uses it to decide whether a box may
 * wait for a click.
 */
#include "commandline.h"

#include "MessageBoxes.h"
#include "prefs.h"

#include <QMessageBox>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

// Compares whole strings, so --port=80 and -p80 match no option and end up as unknown ones. An
// option without a short form passes nullptr, which must be tested before strcmp sees it.
bool is(const char* arg, const char* longForm, const char* shortForm)
{
    return std::strcmp(arg, longForm) == 0 || (shortForm != nullptr && std::strcmp(arg, shortForm) == 0);
}

bool startsWithDash(const char* arg)
{
    // An empty argument has only its terminator here, so it counts as not starting with a dash.
    return arg[0] == '-';
}

// A port is a whole number from 1 to 65535; 0 and anything else would leave the program without a
// destination. Empty when it is one, otherwise what is wrong with it (lowest: the least port allowed).
QString portProblem(const char* text, int* port, int lowest = 1)
{
    bool ok = false;
    // Read as 64 bits so that a number too big for int still reaches the range check: 4294967376
    // is refused instead of wrapping to 80. *port is written only once both checks have passed.
    const qlonglong value = QString::fromLocal8Bit(text).toLongLong(&ok, 10);
    if (!ok)
        return QStringLiteral("port %1 is not a number").arg(QString::fromLocal8Bit(text));
    if (value < lowest || value > 65535)
        return QStringLiteral("port %1 is not between %2 and 65535")
            .arg(QString::fromLocal8Bit(text))
            .arg(lowest);
    *port = static_cast<int>(value);
    return QString();
}

QString argText(const char* arg)
{
    return QString::fromLocal8Bit(arg);
}

// An empty problem means help was asked for: the text goes to the standard output and the result
// is Help. Otherwise the problem is printed first, the text follows on the error stream and the
// result is Invalid. With a display this blocks until the box is closed.
CommandLineOutcome showUsage(const QString& problem = QString())
{
    if (!problem.isEmpty())
        std::fprintf(stderr, "korvo-tuio: %s\n", problem.toLocal8Bit().constData());
    const CommandLineOutcome outcome =
        problem.isEmpty() ? CommandLineOutcome::Help : CommandLineOutcome::Invalid;
    // The terminal it was typed in gets the text too (the error stream when it follows a mistake); headless,
    // nobody could close a box, so the text is all there is.
    QString text = usageText();
    // The terminal would show the tags literally. Only these exact strings are removed, so a
    // change to the tags in usageText has to be made here too.
    text.remove(QStringLiteral("<pre>")).remove(QStringLiteral("</pre>"));
    std::fputs(text.toLocal8Bit().constData(), problem.isEmpty() ? stdout : stderr);
    std::fflush(problem.isEmpty() ? stdout : stderr);
    if (runningHeadless())
        return outcome;
    QMessageBox box;
    box.setTextFormat(Qt::RichText);
    box.setText(problem.isEmpty() ? usageText() : usageText(problem));
    box.exec();
    return outcome;
}

// Written by parseCommandLine without a lock, which holds because parsing is over before other
// threads run.
bool settingsAsked = false;

} // namespace

QString usageText()
{
    return QStringLiteral("<pre>"
                          "Usage:  Korvo TUIO [OPTIONS]\n"
                          "Options:\n"
                          " -b, --bind-address      Specify the TUIO destination host (name or address)\n"
                          " -p, --port              Specify the TUIO destination port (1 to 65535)\n"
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
                          "     --settings          Open the settings (in the program already running).\n"
                          " -h, --help              Displays this message\n"
                          "</pre>");
}

QString usageText(const QString& problem)
{
    // The problem quotes arguments as typed, and the box renders rich text: without the escaping,
    // an argument such as <b> would vanish as markup instead of being shown.
    return QStringLiteral("<p>") + problem.toHtmlEscaped() + QStringLiteral("</p>") + usageText();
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
    // The number is compared by value, so 01 counts as 1, while 2 or true is invalid.
    const int number = QString::fromLocal8Bit(text).toInt(&ok, 10);
    if (ok && (number == 0 || number == 1))
        return number == 1;
    *invalid = true;
    return false;
}

bool settingsRequested()
{
    return settingsAsked;
}

CommandLineOutcome parseCommandLine(int argc, char** argv)
{
    // Starts afresh on each call, so an earlier --settings in the same process does not linger.
    settingsAsked = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Help counts only when the walk reaches it: in "-p 0 --help" the bad port is reported
        // first, in "--help -p 0" the port is never looked at.
        if (is(arg, "--help", "-h"))
            return showUsage();
        if (!startsWithDash(arg))
            return showUsage(QStringLiteral("unexpected argument %1").arg(argText(arg)));
        // Skips arguments such as -psn_0_123, which macOS can add when it launches a program. A
        // bare -psn is not longer than four characters and is refused as unknown.
        if (std::strlen(arg) > 4 && std::strncmp(arg, "-psn", 4) == 0)
            continue;
        if (is(arg, "--no-icon", "-i"))
            continue;
        if (is(arg, "--settings", nullptr)) {
            settingsAsked = true;
            continue;
        }

        const bool known = is(arg, "--bind-address", "-b") || is(arg, "--port", "-p") ||
                           is(arg, "--mouse-emulation", "-m") || is(arg, "--hide-cursor", "-c") ||
                           is(arg, "--no-mouse-in-apps", "-n") || is(arg, "--use-korvo-rate", "-r") ||
                           is(arg, "--websocket-port", nullptr) || is(arg, "--tcp-port", nullptr) ||
                           is(arg, "--protocol", nullptr) || is(arg, "--source", nullptr);
        if (!known)
            return showUsage(QStringLiteral("unknown option %1").arg(argText(arg)));
        // From here on argv[i + 1] exists, which the reads of the value below rely on.
        if (i == argc - 1)
            return showUsage(QStringLiteral("option %1 needs a value").arg(argText(arg)));

        const char* value = argv[i + 1];
        // Options that are on or off only name their preference key in the chain below; the block
        // after it then parses and records the value for all of them.
        const char* switchKey = nullptr;
        if (is(arg, "--bind-address", "-b")) {
            prefSetOverride("tuio host", argText(value));
            // Steps over the value, and the loop's own step then reaches the next option. Without
            // this the host name would be read again and refused as an unexpected argument.
            ++i;
        } else if (is(arg, "--port", "-p")) {
            int port = 0;
            const QString problem = portProblem(value, &port);
            if (!problem.isEmpty())
                return showUsage(problem);
            prefSetOverride("tuio port", port);
            ++i;
        } else if (is(arg, "--mouse-emulation", "-m")) {
            switchKey = "tuio mouse emulation";
        } else if (is(arg, "--hide-cursor", "-c")) {
            switchKey = "tuio hide cursor";
        } else if (is(arg, "--no-mouse-in-apps", "-n")) {
            QStringList apps;
            // Takes names up to the next argument with a dash: for "-n foo bar -p 3333" the list
            // is foo and bar, and i stops on bar, so the loop goes on with -p. No further step is
            // needed after it.
            while (i + 1 < argc && !startsWithDash(argv[i + 1]))
                apps.append(argText(argv[++i]));
            prefSetOverride("tuio apps without mouse emulation", apps);
        } else if (is(arg, "--websocket-port", nullptr) || is(arg, "--tcp-port", nullptr)) {
            // 0 turns the transport off.
            int port = 0;
            const QString problem = portProblem(value, &port, 0);
            if (!problem.isEmpty())
                return showUsage(problem);
            prefSetOverride(is(arg, "--websocket-port", nullptr) ? "tuio websocket port" : "tuio tcp port", port);
            ++i;
        } else if (is(arg, "--protocol", nullptr)) {
            if (std::strcmp(value, "1.1") != 0 && std::strcmp(value, "2.0") != 0)
                return showUsage(
                    QStringLiteral("option --protocol takes 1.1 or 2.0, not \"%1\"").arg(argText(value)));
            prefSetOverride("tuio protocol", argText(value));
            ++i;
        } else if (is(arg, "--source", nullptr)) {
            prefSetOverride("tuio source name", argText(value));
            ++i;
        } else {
            // Only --use-korvo-rate gets here, because the check for known options let nothing
            // else through. An option added to that check needs its own branch above, or it would
            // set this key.
            switchKey = "tuio send packets at korvo rate";
        }

        if (switchKey) {
            bool invalid = false;
            const bool on = parseBoolOption(value, &invalid);
            // Both texts go into one arg call, which fills the places together: a %2 typed by the
            // user stays as it is instead of being replaced by the second text.
            if (invalid)
                return showUsage(QStringLiteral("option %1 takes 1, 0, on or off, not \"%2\"")
                                     .arg(argText(arg), argText(value)));
            prefSetOverride(switchKey, on);
            ++i;
        }
    }
    return CommandLineOutcome::Run;
}
