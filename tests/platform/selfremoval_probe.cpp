// Removes its own file: exits with 0 when the removal was started, 3 when it was refused.
// With --wait-for-line it first waits for one line on standard input, so a test can change the file.
#include "SelfRemoval.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--wait-for-line") == 0) {
        char line[16];
        if (!std::fgets(line, sizeof line, stdin))
            return 2;
    }
    return deleteOwnExecutable() ? 0 : 3;
}
