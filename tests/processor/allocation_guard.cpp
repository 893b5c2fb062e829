// The C library's allocation entry points, replaced for the whole test program: each forwards
// straight to the library's own allocator and only counts when the calling thread has armed a
// ScopedAllocationCounter, so every other test is unaffected. operator new, the C++ library and
// JUCE all allocate through these.
#include "allocation_guard.h"

#include <cerrno>
#include <cstddef>
#include <malloc.h>
#include <stdlib.h>

extern "C"
{
    void* __libc_malloc(std::size_t size);
    void* __libc_calloc(std::size_t count, std::size_t size);
    void* __libc_realloc(void* pointer, std::size_t size);
    void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace
{
// Plain thread-locals with constant initialisation: reading them never allocates.
thread_local bool armedOnThisThread = false;
thread_local long allocationsOnThisThread = 0;

inline void noteAllocation() noexcept
{
    if (armedOnThisThread)
        ++allocationsOnThisThread;
}
} // namespace

extern "C"
{
    void* malloc(std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_malloc(size);
    }

    void* calloc(std::size_t count, std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_calloc(count, size);
    }

    void* realloc(void* pointer, std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_realloc(pointer, size);
    }

    void* memalign(std::size_t alignment, std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_memalign(alignment, size);
    }

    void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_memalign(alignment, size);
    }

    int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept
    {
        noteAllocation();
        if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
            return EINVAL;
        void* pointer = __libc_memalign(alignment, size);
        if (pointer == nullptr)
            return ENOMEM;
        *result = pointer;
        return 0;
    }
}

ScopedAllocationCounter::ScopedAllocationCounter() noexcept
    : startCount(allocationsOnThisThread), wasArmed(armedOnThisThread)
{
    armedOnThisThread = true;
}

ScopedAllocationCounter::~ScopedAllocationCounter()
{
    armedOnThisThread = wasArmed;
}

long ScopedAllocationCounter::count() const noexcept
{
    return allocationsOnThisThread - startCount;
}
