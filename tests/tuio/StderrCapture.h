// Collects what the process writes to file descriptor 2 while it lives.
#ifndef KORVO_TESTS_TUIO_STDERRCAPTURE_H
#define KORVO_TESTS_TUIO_STDERRCAPTURE_H

#include <cstdio>
#include <string>
#include <unistd.h>

// Points descriptor 2 at a temporary file, so writes that bypass stdio are caught too, until
// finish or the destructor puts the saved duplicate back and reads the file.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        file = std::tmpfile();
        saved = ::dup(2);
        if (file != nullptr && saved >= 0) {
            ::dup2(::fileno(file), 2);
        }
    }
    ~StderrCapture() { finish(); }

    // Restores stderr and returns everything written since construction.
    std::string finish()
    {
        // After the first finish, file is null and later calls return the same text.
        if (file == nullptr) {
            return text;
        }
        // Must come before the dup2, while buffered output still goes to the file.
        std::fflush(stderr);
        if (saved >= 0) {
            ::dup2(saved, 2);
            ::close(saved);
        }
        std::rewind(file);
        char chunk[512];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            text.append(chunk, n);
        }
        std::fclose(file);
        file = nullptr;
        return text;
    }

private:
    std::FILE* file = nullptr;
    int saved = -1;
    std::string text;
};

#endif
