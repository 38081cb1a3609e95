// The command line: options that override settings for this run only.
#ifndef KORVO_COMMANDLINE_H
#define KORVO_COMMANDLINE_H

#include <QString>

// Reads the options into preference overrides. Returns true when start-up may go on; false after the usage
// box has been shown and closed (an invalid command line, or --help). Call once, on the GUI thread, after
// the application object exists and before any other thread runs.
bool parseCommandLine(int argc, char** argv);

// A switch value: "on"/"off" in any case, or the integers 1 and 0. Anything else sets *invalid and gives
// false; *invalid is never cleared here.
bool parseBoolOption(const char* text, bool* invalid);

// The text of the usage box, rich text in a <pre> element.
QString usageText();

#endif
