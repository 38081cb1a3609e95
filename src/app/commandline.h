// The command line: options that override settings for this run only.
#ifndef KORVO_COMMANDLINE_H
#define KORVO_COMMANDLINE_H

#include <QString>

enum class CommandLineOutcome
{
    Run,     // every option understood and recorded: start-up goes on
    Help,    // --help: the usage was shown; the program ends with 0
    Invalid, // the usage was shown after a line naming the bad argument; the program ends with 2
};

// Reads the options into preference overrides. For Help and Invalid the usage box has been shown and closed
// (running headless, the text went to the standard output or error stream instead), and an invalid argument
// is also named on the standard error stream. Call once, on the GUI thread, after the application object
// exists and before any other thread runs.
CommandLineOutcome parseCommandLine(int argc, char** argv);

// Whether the command line asked for the settings dialog (--settings): opened at start, or by the program
// that already runs.
bool settingsRequested();

// A switch value: "on"/"off" in any case, or the integers 1 and 0. Anything else sets *invalid and gives
// false; *invalid is never cleared here.
bool parseBoolOption(const char* text, bool* invalid);

// The text of the usage box, rich text in a <pre> element.
QString usageText();
// The usage box's text for an invalid command line: the problem in a paragraph, then the usage text.
QString usageText(const QString& problem);

#endif
