// Linked into every GUI test: before QTEST_MAIN builds the application, give the process a private 0700
// runtime folder (the toolkit warns without one) and the offscreen platform unless the caller chose one.
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct GuiTestEnvironment
{
    std::string runtimeDir;

    GuiTestEnvironment()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvo-gui-runtime-XXXXXX";
        if (mkdtemp(pattern.data())) { // mkdtemp creates the folder with mode 0700
            runtimeDir = pattern;
            setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        }
    }

    ~GuiTestEnvironment()
    {
        if (!runtimeDir.empty())
            rmdir(runtimeDir.c_str()); // empty unless the toolkit left a socket; then it stays for the OS
    }
};

GuiTestEnvironment environment;

} // namespace
