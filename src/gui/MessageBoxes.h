// The message boxes the program shows on its own: the fatal box when no driver answers at start, and the
// non-blocking warning box through which the driver link reports a TUIO server that could not start.
#ifndef KORVO_MESSAGEBOXES_H
#define KORVO_MESSAGEBOXES_H

#include <QString>

// Queues a warning box (no parent, no buttons of its own) that opens on the GUI thread once the event loop
// runs and deletes itself when closed. Safe to call from any thread and with driverLock held.
void showWarningBox(const QString& title, const QString& text);

// Makes showWarningBox the driver link's way of warning the user. Call after the application object exists
// and before the TUIO servers are started.
void installWarningPresenter();

class QMessageBox;
// Opens the critical box "Korvo-TUIO-Server failed to start ..." with the given reason without waiting for
// it; it deletes itself when closed. Returns it, or nullptr when running headless (the text is logged
// instead).
QMessageBox* openFatalBox(const QString& reason);

// Shows an information box with the title "Korvo TUIO" and waits until it is closed; headless, the text is
// logged instead.
void showInformationBox(const QString& text);

// Set when the program runs where no window can be seen or closed by a user (no display, or the offscreen or
// minimal platform, whoever chose it): the boxes then write their text to the log instead. (Tests that
// run the widgets on the offscreen platform themselves still get real boxes.)
void setRunningHeadless(bool on);
bool runningHeadless();

#endif
