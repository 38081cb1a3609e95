// Which web pages may open a TUIO WebSocket: a browser names the page's origin in its handshake, and any page
// on the web may try to connect to a port on this host.
#ifndef KORVO_WEBSOCKETORIGINS_H
#define KORVO_WEBSOCKETORIGINS_H

#include <QString>
#include <QStringList>

// No origin (not a browser), http(s) pages of localhost, 127.0.0.1 and [::1] on any port, and "file://";
// besides those, the extra origins exactly (a trailing '/' ignored, case ignored). "null" only when listed:
// browsers send it from pages opened from files but also from any site's sandboxed frame.
bool webSocketOriginAllowed(const QString& origin, const QStringList& extraOrigins);

#endif
