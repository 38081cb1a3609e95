// A private driver home for tests that read settings through the driver library without its helper, and
// a loopback receiver of the TUIO traffic.
#ifndef KORVO_TESTS_RECEIVER_ENVIRONMENT_H
#define KORVO_TESTS_RECEIVER_ENVIRONMENT_H

#include "OscTestSupport.h"
#include "TUIONumbering.h"
#include "TUIOThreadWorker.h"
#include "ZnReceiver.h"
#include "driver.h"
#include "prefs.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#include <vector>

class ReceiverTestEnvironment
{
public:
    ReceiverTestEnvironment()
    {
        // The numbering's state file of this test, never the user's.
        ::setenv("XDG_STATE_HOME", state.path().toUtf8().constData(), 1);
        const QByteArray folder = home.path().toUtf8() + '/';
        ::setenv("ZNKORVO_HOME", folder.constData(), 1);
        numbering = std::make_unique<TUIONumbering>(TUIONumbering::defaultStateFile());
        DLL_ZnApiInit(folder.constData());
        prefSetSetting("tuio host", QStringLiteral("127.0.0.1"), ZnPrefString, 0);
        prefSetSetting("tuio port", int(receiver.port()), ZnPrefDWORD, 0);
        freshSession();
    }
    ~ReceiverTestEnvironment()
    {
        session.reset(); // its servers say goodbye
        DLL_ZnApiTerminate();
        ::unsetenv("ZNKORVO_HOME");
    }

    // Every bundle that arrived until the line was quiet for quietMs.
    std::vector<osctest::OscBundle> bundles(int quietMs = 50)
    {
        std::vector<osctest::OscBundle> result;
        for (const auto& bytes : receiver.drain(quietMs)) {
            if (auto bundle = osctest::decodeBundle(bytes)) {
                result.push_back(*bundle);
            }
        }
        return result;
    }

    // Only the cursor bundles among them.
    std::vector<osctest::OscBundle> cursorBundles(int quietMs = 50)
    {
        std::vector<osctest::OscBundle> result;
        for (auto& bundle : bundles(quietMs)) {
            if (osctest::isProfile(bundle, osctest::cursorProfile)) {
                result.push_back(bundle);
            }
        }
        return result;
    }

    // Replaces the session by a new one: no state of an earlier test is left.
    DriverSession& freshSession(const TickClock* tickClock = nullptr)
    {
        session.reset();
        session = std::make_unique<DriverSession>(*numbering, frameWake, ZnDriverApi::library(), tickClock);
        return *session;
    }

    QTemporaryDir state;
    QTemporaryDir home;
    osctest::UdpReceiver receiver;
    // What korvoMain owns besides the session; they outlive it.
    FrameWake frameWake;
    std::unique_ptr<TUIONumbering> numbering;
    std::unique_ptr<DriverSession> session;
};

inline ZnDataEvent makeEvent(std::uint32_t type, unsigned char device, unsigned char contact,
                             std::int32_t x = 0, std::int32_t y = 0, unsigned char touchState = 0)
{
    ZnDataEvent event{};
    event.type = type;
    event.device = device;
    event.contact = contact;
    event.x = x;
    event.y = y;
    event.touchState = touchState;
    return event;
}

// Hands event to session as the driver would, through the callback and the session's user value.
inline void feed(DriverSession& session, const ZnDataEvent& event)
{
    ZnDataCallback(session.callbackUserValue(), &event);
}

#endif
