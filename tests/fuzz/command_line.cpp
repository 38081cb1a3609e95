// The program's command line: whatever a launcher, a desktop file or a user types.
#include "FuzzCheck.h"
#include "commandline.h"
#include "prefs.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <string>
#include <vector>

// Headless: the usage goes to the standard streams and no box waits to be closed.
bool runningHeadless()
{
    return true;
}

// The command line never reads the store.
const ZnDriverApi& ZnDriverApi::library()
{
    static const ZnDriverApi none{};
    return none;
}

namespace {

void checkPort(const char* key, int lowest)
{
    const auto found = prefOverrides.constFind(QString::fromLatin1(key));
    if (found == prefOverrides.constEnd())
        return;
    FUZZ_CHECK(found->userType() == QMetaType::Int);
    FUZZ_CHECK(found->toInt() >= lowest && found->toInt() <= 65535);
}

void checkSwitch(const char* key)
{
    const auto found = prefOverrides.constFind(QString::fromLatin1(key));
    FUZZ_CHECK(found == prefOverrides.constEnd() || found->userType() == QMetaType::Bool);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Arguments separated by NUL bytes, as in /proc/PID/cmdline.
    std::vector<std::string> words{"korvo-tuio"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < 24; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    prefOverrides.clear();
    const CommandLineOutcome outcome = parseCommandLine(static_cast<int>(words.size()), argv.data());
    if (outcome == CommandLineOutcome::Run) {
        checkPort("tuio port", 1);
        checkPort("tuio websocket port", 0);
        checkPort("tuio tcp port", 0);
        checkSwitch("tuio mouse emulation");
        checkSwitch("tuio hide cursor");
        checkSwitch("tuio send packets at korvo rate");
        const QVariant protocol = prefOverrides.value(QStringLiteral("tuio protocol"));
        FUZZ_CHECK(protocol.isNull() || protocol.toString() == QLatin1String("1.1") ||
                   protocol.toString() == QLatin1String("2.0"));
    }
    return 0;
}
