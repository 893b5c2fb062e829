// Counts allocations for ScopedAllocationCounter, only on a thread that has armed one, so every
// other test is unaffected. operator new, the C++ library and JUCE all allocate through malloc
// and its relatives:
// - in an ordinary build those entry points are replaced for the whole test program, each
//   forwarding straight to the C library's own allocator;
// - AddressSanitizer and ThreadSanitizer own malloc themselves and refuse a replacement, so
//   there the count comes from their allocation hook instead.
#include "allocation_guard.h"

#include <cerrno>
#include <cstddef>
#include <malloc.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIRELANE_COUNT_THROUGH_SANITIZER_HOOKS 1
// The sanitizer runtimes' hook interface (GCC does not always install its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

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

#ifdef MIRELANE_COUNT_THROUGH_SANITIZER_HOOKS
namespace
{
void onAllocation(const volatile void*, std::size_t) noexcept
{
    noteAllocation();
}

void onFree(const volatile void*) noexcept {}

[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onAllocation, onFree);
} // namespace
#else
extern "C"
{
    void* __libc_malloc(std::size_t size);
    void* __libc_calloc(std::size_t count, std::size_t size);
    void* __libc_realloc(void* pointer, std::size_t size);
    void* __libc_memalign(std::size_t alignment, std::size_t size);
}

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

#endif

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
