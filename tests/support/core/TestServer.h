// TUIO servers for tests and benchmarks, which name their destination as text: the name is looked up here,
// as the registry looks it up, and the server announces itself at once.
#ifndef KORVO_TESTS_TESTSERVER_H
#define KORVO_TESTS_TESTSERVER_H

#include "HostAddress.h"
#include "TUIOServer.h"

#include <memory>

inline std::unique_ptr<TUIOServer> makeTestServer(const char* host, int port, TUIONumbering& numbering,
                                                  const TickClock* clock = nullptr,
                                                  int bufferSize = TUIOServer::defaultBufferSize)
{
    return std::make_unique<TUIOServer>(resolveHost(host), port, true, numbering, clock, bufferSize);
}

#endif
