// A TUIO 2.0 pointer client in the reference library's manner, for tests of what such clients count:
//
//   tuiotest::Tuio2Client client;
//   client.feed(bundle);   // every decoded bundle, in order
//   client.adds;           // adds counted per session id
#ifndef KORVO_TESTS_TUIO2_TEST_CLIENT_H
#define KORVO_TESTS_TUIO2_TEST_CLIENT_H

#include "OscTestSupport.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <vector>

namespace tuiotest {

// A TUIO 2.0 client in the reference library's manner: it drops late frames, and at the alive message it
// counts an add for every pointer of the frame that it holds as never updated since its add (a pointer it
// did not know, or one whose message changed none of its values since then).
class Tuio2Client
{
public:
    void feed(const osctest::OscBundle& bundle)
    {
        bool late = false;
        std::vector<std::int32_t> inFrame;
        for (const osctest::OscMessage& message : bundle.messages) {
            if (message.address == "/tuio2/frm") {
                const std::int32_t frame = message.args.at(0).i;
                late = frame != 0 && frame < lastFrame;
                lastFrame = late ? lastFrame : frame;
            } else if (late) {
                continue;
            } else if (message.address == "/tuio2/ptr") {
                std::array<float, 11> values{};
                for (std::size_t i = 0; i < values.size(); ++i) {
                    values[i] = message.args.at(3 + i).f;
                }
                const std::int32_t session = message.args.at(0).i;
                auto known = pointers.find(session);
                if (known == pointers.end()) {
                    pointers[session] = Pointer{values, false};
                } else if (known->second.values != values) {
                    known->second = Pointer{values, true};
                }
                inFrame.push_back(session);
            } else if (message.address == "/tuio2/alv") {
                std::set<std::int32_t> alive;
                for (const osctest::OscArgument& argument : message.args) {
                    alive.insert(argument.i);
                }
                for (auto it = pointers.begin(); it != pointers.end();) {
                    it = alive.count(it->first) != 0 ? std::next(it) : (++removes, pointers.erase(it));
                }
                for (std::int32_t session : inFrame) {
                    const auto pointer = pointers.find(session);
                    if (pointer != pointers.end() && !pointer->second.updated) {
                        ++adds[session];
                    }
                }
            }
        }
    }

    // The pointers it holds, by session id.
    std::vector<std::int32_t> live() const
    {
        std::vector<std::int32_t> ids;
        for (const auto& pointer : pointers) {
            ids.push_back(pointer.first);
        }
        return ids;
    }

    std::map<std::int32_t, int> adds;
    int removes = 0;

private:
    struct Pointer
    {
        std::array<float, 11> values;
        bool updated = false;
    };
    std::map<std::int32_t, Pointer> pointers;
    std::int32_t lastFrame = 0;
};

} // namespace tuiotest

#endif
