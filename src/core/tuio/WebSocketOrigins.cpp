/*
 * Decides whether a WebSocket origin is accepted: an empty one passes, then a local page, then a
 * case-insensitive match of the whole origin in extraOrigins; anything else is refused.
 */
#include "WebSocketOrigins.h"

#include <QUrl>

namespace {

bool isLocalPage(const QString& origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file")) {
        return true;
    }
    // The port is not compared, so localhost on 8080 passes; host() gives an IPv6 address without
    // its brackets.
    const QString host = url.host().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && url.path().isEmpty() &&
           url.userInfo().isEmpty() &&
           (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
            host == QLatin1String("::1"));
}

} // namespace

bool webSocketOriginAllowed(const QString& origin, const QStringList& extraOrigins)
{
    if (origin.isEmpty()) {
        return true;
    }
    // "null" is an opaque origin, never a local page; it passes only as a listed origin.
    if (origin != QLatin1String("null") && isLocalPage(origin)) {
        return true;
    }
    for (const QString& extra : extraOrigins) {
        QString trimmed = extra.trimmed();
        // An origin has no trailing slash, so a listed one written with slashes still matches; an
        // entry of slashes alone ends up empty and is skipped.
        while (trimmed.endsWith(QLatin1Char('/'))) {
            trimmed.chop(1);
        }
        if (!trimmed.isEmpty() && trimmed.compare(origin, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}
