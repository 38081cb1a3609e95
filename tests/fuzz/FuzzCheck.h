// What a fuzz target asserts of a parser's answer: a failed check is reported as a crash, with the check.
#ifndef KORVO_FUZZ_FUZZCHECK_H
#define KORVO_FUZZ_FUZZCHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                          \
    do {                                                                                               \
        if (!(condition)) {                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);         \
            std::abort();                                                                              \
        }                                                                                              \
    } while (false)

#endif
