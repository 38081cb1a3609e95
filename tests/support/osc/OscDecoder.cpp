/*
 * Turns the bytes of an OSC bundle into messages and picks TUIO content out of them for the tests
 * to compare. decodeBundle checks the header, then gives each element its own bounded Reader, from
 * which decodeMessage takes the address, the type tags and one argument per tag. Decoding is
 * strict: the first violation rejects the whole bundle, and its text travels up through
 * Reader::error. The query functions work on the decoded bundle, while the read functions and the
 * time tag helpers work on raw values.
 */
#include "OscTestSupport.h"

#include <chrono>
#include <cstring>

namespace osctest {

namespace {

// A cursor over bytes it does not own, which must outlive it. pos never passes size, because each
// read checks the remaining length before moving; remaining() would wrap around otherwise.
class Reader
{
public:
    Reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    bool atEnd() const { return pos == size; }
    std::size_t remaining() const { return size - pos; }

    bool uint32(std::uint32_t& value)
    {
        if (remaining() < 4) {
            return fail("truncated 32-bit value");
        }
        // OSC numbers are big-endian. Assembling them by shifts gives the same value on any host
        // and needs no aligned address.
        value = (std::uint32_t(data[pos]) << 24) | (std::uint32_t(data[pos + 1]) << 16) |
                (std::uint32_t(data[pos + 2]) << 8) | std::uint32_t(data[pos + 3]);
        pos += 4;
        return true;
    }

    bool uint64(std::uint64_t& value)
    {
        std::uint32_t high = 0;
        std::uint32_t low = 0;
        if (!uint32(high) || !uint32(low)) {
            return false;
        }
        value = (std::uint64_t(high) << 32) | low;
        return true;
    }

    // A zero-terminated string padded with zeros to a multiple of 4 bytes.
    bool string(std::string& value)
    {
        const std::size_t start = pos;
        std::size_t end = start;
        while (end < size && data[end] != 0) {
            ++end;
        }
        if (end == size) {
            return fail("unterminated string");
        }
        // Counts the terminator and rounds up to 4. "abc" takes (3 + 1 + 3) / 4 * 4 = 4 bytes,
        // whereas "abcd" takes 8, since its terminator needs a new group. An empty string takes 4.
        const std::size_t padded = (end - start + 1 + 3) / 4 * 4;
        if (start + padded > size) {
            return fail("string padding runs past the end");
        }
        // Stray bytes in the padding are rejected, as they would otherwise vanish unnoticed from
        // the decoded value.
        for (std::size_t i = end; i < start + padded; ++i) {
            if (data[i] != 0) {
                return fail("non-zero string padding");
            }
        }
        value.assign(reinterpret_cast<const char*>(data + start), end - start);
        pos = start + padded;
        return true;
    }

    // Keeps the first error only, since later ones would be consequences of it. It returns false
    // so that callers can write "condition || fail(...)" and get both the result and the text.
    bool fail(const std::string& why)
    {
        if (error.empty()) {
            error = why + " at byte " + std::to_string(pos);
        }
        return false;
    }

    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::string error;
};

bool decodeMessage(Reader& in, OscMessage& message)
{
    if (!in.string(message.address)) {
        return false;
    }
    if (message.address.empty() || message.address[0] != '/') {
        return in.fail("address does not start with '/'");
    }
    std::string tags;
    if (!in.string(tags)) {
        return false;
    }
    if (tags.empty() || tags[0] != ',') {
        return in.fail("type tag string does not start with ','");
    }
    // The comma is dropped, so types[i] describes args[i]. On success both have the same length,
    // which setMessages relies on when it indexes args after comparing types.
    message.types = tags.substr(1);
    for (char type : message.types) {
        OscArgument arg;
        arg.type = type;
        std::uint32_t raw = 0;
        switch (type) {
        case 'i':
            if (!in.uint32(raw)) {
                return false;
            }
            arg.i = static_cast<std::int32_t>(raw);
            break;
        case 'f':
            if (!in.uint32(raw)) {
                return false;
            }
            // Copies the bit pattern; a cast would convert the integer's numeric value instead.
            std::memcpy(&arg.f, &raw, sizeof arg.f);
            break;
        case 's':
            if (!in.string(arg.s)) {
                return false;
            }
            break;
        case 't': {
            std::uint32_t low = 0;
            if (!in.uint32(raw) || !in.uint32(low)) {
                return false;
            }
            arg.t = (std::uint64_t{raw} << 32) | low;
            break;
        }
        default:
            // The length of an unknown argument isn't known, so the arguments after it could not
            // be located either.
            return in.fail(std::string("unsupported type tag '") + type + "'");
        }
        message.args.push_back(arg);
    }
    // The element's size must match its content exactly: surplus bytes mean that the size or the
    // tags are wrong.
    if (!in.atEnd()) {
        return in.fail("bytes left after the last argument");
    }
    return true;
}

} // namespace

std::optional<OscBundle> decodeBundle(const void* data, std::size_t size, std::string* error)
{
    Reader in(static_cast<const std::uint8_t*>(data), size);
    OscBundle bundle;
    std::string head;
    // Once ok is false, the remaining checks are short-circuited. Empty input passes this test, as
    // 0 is a multiple of 4, but then fails as an unterminated string.
    bool ok = size % 4 == 0 || in.fail("datagram size is not a multiple of 4");
    ok = ok && in.string(head) && (head == "#bundle" || in.fail("no #bundle header")) &&
         in.uint64(bundle.timeTag);
    // A bundle that ends right after the time tag is valid and yields no messages.
    while (ok && !in.atEnd()) {
        std::uint32_t length = 0;
        ok = in.uint32(length);
        if (!ok) {
            break;
        }
        // Must come before the look at the element's first byte and before the element Reader is
        // built, as both trust length to lie within the data.
        if (length == 0 || length % 4 != 0 || length > in.remaining()) {
            ok = in.fail("bad element size " + std::to_string(length));
            break;
        }
        if (in.data[in.pos] == '#') {
            ok = in.fail("nested bundles are not supported");
            break;
        }
        Reader element(in.data + in.pos, length);
        OscMessage message;
        // Includes the 4-byte size field in front of the element, so an element of 12 bytes counts
        // as 16 bytes of the datagram.
        message.size = length + 4;
        if (!decodeMessage(element, message)) {
            // The inner position counts from the start of the element, the outer one from the
            // start of the datagram. A bad tag string after a 4-byte address in the first message
            // reads "in message: unterminated string at byte 4 at byte 20".
            ok = in.fail("in message: " + element.error);
            break;
        }
        in.pos += length;
        bundle.messages.push_back(std::move(message));
    }
    if (!ok) {
        // The caller's string is written only on failure; after a success it keeps its former
        // content.
        if (error != nullptr) {
            *error = in.error;
        }
        return std::nullopt;
    }
    return bundle;
}

std::optional<OscBundle> decodeBundle(const Bytes& bytes, std::string* error)
{
    return decodeBundle(bytes.data(), bytes.size(), error);
}

std::uint32_t readUint32(const Bytes& bytes, std::size_t offset)
{
    // at() throws std::out_of_range when fewer than 4 bytes follow offset, so a short buffer shows
    // up as an exception and not as a wrong number. The bytes 0, 0, 1, 2 give 258.
    return (std::uint32_t(bytes.at(offset)) << 24) | (std::uint32_t(bytes.at(offset + 1)) << 16) |
           (std::uint32_t(bytes.at(offset + 2)) << 8) | std::uint32_t(bytes.at(offset + 3));
}

std::uint64_t readUint64(const Bytes& bytes, std::size_t offset)
{
    return (std::uint64_t(readUint32(bytes, offset)) << 32) | readUint32(bytes, offset + 4);
}

float readFloat(const Bytes& bytes, std::size_t offset)
{
    const std::uint32_t raw = readUint32(bytes, offset);
    float value = 0;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

std::uint64_t ntpTimeTagNow()
{
    using namespace std::chrono;
    const auto sinceUnix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Seconds from the NTP epoch, 1900, to the Unix epoch, 1970.
    const std::uint64_t unixToNtp = 2208988800ULL;
    const std::uint64_t seconds = std::uint64_t(sinceUnix / 1000000000) + unixToNtp;
    const std::uint64_t nanos = std::uint64_t(sinceUnix % 1000000000);
    // The low half counts units of 1/2^32 second: 500000000 ns become 0x80000000. The shift can't
    // overflow, because nanos is below 2^30. The mask keeps the seconds within their 32 bits.
    return ((seconds & 0xFFFFFFFFULL) << 32) | ((nanos << 32) / 1000000000ULL);
}

// Positive when b is the later one: from 10 s to 11.5 s gives 1.5. With present-day seconds a
// double resolves about half a microsecond, so finer differences are lost.
double ntpSecondsBetween(std::uint64_t a, std::uint64_t b)
{
    auto toSeconds = [](std::uint64_t t) {
        return double(t >> 32) + double(t & 0xFFFFFFFFULL) / 4294967296.0;
    };
    return toSeconds(b) - toSeconds(a);
}

bool isProfile(const OscBundle& bundle, const std::string& profile)
{
    // Without this an empty bundle would pass, as the loop would find nothing to object to.
    if (bundle.messages.empty()) {
        return false;
    }
    for (const OscMessage& message : bundle.messages) {
        if (message.address != profile) {
            return false;
        }
    }
    return true;
}

namespace {
// Returns the first match, or null. The pointer refers into bundle and is valid only while the
// bundle lives unchanged.
const OscMessage* findCommand(const OscBundle& bundle, const std::string& profile, const std::string& command)
{
    for (const OscMessage& message : bundle.messages) {
        if (message.address == profile && !message.args.empty() && message.args[0].type == 's' &&
            message.args[0].s == command) {
            return &message;
        }
    }
    return nullptr;
}
} // namespace

// An "alive" message without ids gives an empty list, whereas a missing message, or an id that is
// not an integer, gives no value. Tests can so tell "no touches" from "not reported".
std::optional<std::vector<std::int32_t>> aliveIds(const OscBundle& bundle, const std::string& profile)
{
    const OscMessage* alive = findCommand(bundle, profile, "alive");
    if (alive == nullptr) {
        return std::nullopt;
    }
    std::vector<std::int32_t> ids;
    for (std::size_t i = 1; i < alive->args.size(); ++i) {
        if (alive->args[i].type != 'i') {
            return std::nullopt;
        }
        ids.push_back(alive->args[i].i);
    }
    return ids;
}

std::vector<TuioSet> setMessages(const OscBundle& bundle, const std::string& profile)
{
    std::vector<TuioSet> sets;
    for (const OscMessage& message : bundle.messages) {
        // The types are compared first: "sifffff" ensures that the seven arguments read below
        // exist in a decoded message. A "set" of another shape is skipped without an error.
        if (message.address != profile || message.types != "sifffff" || message.args[0].s != "set") {
            continue;
        }
        TuioSet set;
        set.sessionId = message.args[1].i;
        set.x = message.args[2].f;
        set.y = message.args[3].f;
        set.xSpeed = message.args[4].f;
        set.ySpeed = message.args[5].f;
        set.accel = message.args[6].f;
        sets.push_back(set);
    }
    return sets;
}

std::optional<std::int32_t> fseq(const OscBundle& bundle, const std::string& profile)
{
    const OscMessage* message = findCommand(bundle, profile, "fseq");
    // Unlike a misshapen "set", which is only left out of the list, a misshapen "fseq" makes the
    // whole result empty.
    if (message == nullptr || message->types != "si") {
        return std::nullopt;
    }
    return message->args[1].i;
}

std::vector<std::string> commands(const OscBundle& bundle)
{
    std::vector<std::string> result;
    for (const OscMessage& message : bundle.messages) {
        // A message without a leading string still adds an empty entry, so the result keeps the
        // order and number of the messages.
        result.push_back(!message.args.empty() && message.args[0].type == 's' ? message.args[0].s
                                                                              : std::string());
    }
    return result;
}

} // namespace osctest
