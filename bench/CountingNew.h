// Counts the allocations of the calling thread by replacing the global operator new of the program that
// includes this (once, in one source file). Per thread, so that helper threads of a benchmark (receivers) do
// not count.
#ifndef KORVO_BENCH_COUNTING_NEW_H
#define KORVO_BENCH_COUNTING_NEW_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace bench {
inline thread_local std::size_t allocationCount = 0;
} // namespace bench

void* operator new(std::size_t size)
{
    ++bench::allocationCount;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return ::operator new(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

#endif
