// What a client (libznapi, znkorvoctl) reads from the helper's socket: replies and event batches. A helper
// of another version, or another program on the socket's path, may send anything.
#include "FuzzCheck.h"
#include "protocol.h"
#include "wire.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* message = reinterpret_cast<const char*>(data);
    znkorvo::Reply reply;
    if (znkorvo::parseReply(message, size, &reply)) {
        FUZZ_CHECK(size >= sizeof(znproto::Header));
        FUZZ_CHECK(reply.text.size() == size - sizeof(znproto::Header));
    }
    const int count = znkorvo::eventCount(message, size);
    FUZZ_CHECK(count >= -1);
    if (count >= 0)
        FUZZ_CHECK(sizeof(znproto::Header) + std::size_t(count) * sizeof(ZnDataEvent) == size);
    return 0;
}
