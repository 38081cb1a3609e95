// Which page origins may open a TUIO WebSocket.
#include "tuio/WebSocketOrigins.h"

#include <gtest/gtest.h>

namespace {

// Runs a table of origins through webSocketOriginAllowed, each with its own list of extra origins,
// and compares each answer with the expected one.
struct OriginCase
{
    const char* why;
    const char* origin;
    const char* extra; // origins listed in the settings, separated by spaces
    bool allowed;
};

TEST(StreamOrigins, OnlyLocalPagesAndListedOriginsMayConnect)
{
    const OriginCase cases[] = {
        {"not a browser", "", "", true},
        {"sandboxed frame of any site, or a page from a file", "null", "", false},
        {"sandboxed frame with only other origins listed", "null", "http://localhost:8080", false},
        {"null listed by the user", "null", "null", true},
        {"null listed among others", "null", "https://kiosk.example.org null", true},
        {"page from a file, old browsers", "file://", "", true},
        {"local page", "http://localhost", "", true},
        {"local page with port", "http://localhost:8000", "", true},
        {"loopback page", "https://127.0.0.1:443", "", true},
        {"IPv6 loopback page", "http://[::1]:3000", "", true},
        {"case ignored", "HTTP://LOCALHOST", "", true},
        {"foreign site", "http://example.com", "", false},
        {"lookalike host", "https://localhost.example.com", "", false},
        {"lookalike address", "http://127.0.0.1.nip.io", "", false},
        {"user info", "http://localhost@example.com", "", false},
        {"not a page scheme", "ws://localhost", "", false},
        {"LAN page", "http://192.168.1.5:8080", "", false},
        {"listed LAN page", "http://192.168.1.5:8080", "http://192.168.1.5:8080/", true},
        {"other port than listed", "http://192.168.1.5:8081", "http://192.168.1.5:8080", false},
        {"listed site", "https://kiosk.example.org", "https://kiosk.example.org", true},
        {"the word null inside a listed origin", "null", "http://null.example", false},
    };
    for (const OriginCase& c : cases) {
        const QStringList extra = QString::fromUtf8(c.extra).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A failed EXPECT_EQ lets the loop go on, so one run reports every wrong row.
        EXPECT_EQ(webSocketOriginAllowed(QString::fromUtf8(c.origin), extra), c.allowed)
            << c.why << ": origin \"" << c.origin << "\" with \"" << c.extra << "\"";
    }
}

} // namespace
