// The blocking entry points of the C library, replaced for the whole test program: each notes
// the call on an armed thread and forwards to the next definition (the C library's, or a
// sanitizer's in between). ThreadSanitizer must see every lock and wait itself to find races,
// so under it nothing is replaced and nothing is counted.
#include "blocking_call_guard.h"

#if !defined(__SANITIZE_THREAD__)
#define MIRELANE_COUNT_BLOCKING_CALLS 1
#endif

namespace
{
thread_local bool armedOnThisThread = false;
thread_local long blockingCallsOnThisThread = 0;
} // namespace

#ifdef MIRELANE_COUNT_BLOCKING_CALLS
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace
{
inline void noteBlockingCall() noexcept
{
    if (armedOnThisThread)
        ++blockingCallsOnThisThread;
}

// The next definition of `name`, looked up on first use. The C library's own locks do not go
// through these symbols, so the lookup cannot come back here.
template <typename Function>
Function next(std::atomic<Function>& slot, const char* name, const char* version) noexcept
{
    Function f = slot.load(std::memory_order_acquire);
    if (f == nullptr)
    {
        void* found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : nullptr;
        if (found == nullptr)
            found = dlsym(RTLD_NEXT, name);
        f = reinterpret_cast<Function>(found);
        slot.store(f, std::memory_order_release);
    }
    return f;
}

#define MIRELANE_FORWARD(ret, name, params, args, version)                                                        \
    extern "C" ret name params                                                                                 \
    {                                                                                                          \
        noteBlockingCall();                                                                                    \
        using Function = ret(*) params;                                                                        \
        static std::atomic<Function> slot{nullptr};                                                           \
        return next(slot, #name, version) args;                                                          \
    }
} // namespace

MIRELANE_FORWARD(int, pthread_mutex_lock, (pthread_mutex_t * m), (m), nullptr)
MIRELANE_FORWARD(int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t), nullptr)
MIRELANE_FORWARD(int, pthread_mutex_clocklock, (pthread_mutex_t * m, clockid_t c, const struct timespec* t),
                 (m, c, t), nullptr)
MIRELANE_FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l), nullptr)
MIRELANE_FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l), nullptr)
MIRELANE_FORWARD(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m), "GLIBC_2.3.2")
MIRELANE_FORWARD(int, pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t),
                 (c, m, t), "GLIBC_2.3.2")
MIRELANE_FORWARD(int, pthread_cond_clockwait,
                 (pthread_cond_t * c, pthread_mutex_t* m, clockid_t k, const struct timespec* t), (c, m, k, t), nullptr)
MIRELANE_FORWARD(int, pthread_join, (pthread_t t, void** r), (t, r), nullptr)
MIRELANE_FORWARD(int, sem_wait, (sem_t * s), (s), nullptr)
MIRELANE_FORWARD(int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t), nullptr)
MIRELANE_FORWARD(int, sem_clockwait, (sem_t * s, clockid_t c, const struct timespec* t), (s, c, t), nullptr)
MIRELANE_FORWARD(int, nanosleep, (const struct timespec* t, struct timespec* r), (t, r), nullptr)
MIRELANE_FORWARD(int, clock_nanosleep, (clockid_t c, int f, const struct timespec* t, struct timespec* r),
                 (c, f, t, r), nullptr)
MIRELANE_FORWARD(int, usleep, (useconds_t u), (u), nullptr)
MIRELANE_FORWARD(int, sched_yield, (), (), nullptr)
#endif

ScopedBlockingCallCounter::ScopedBlockingCallCounter() noexcept
    : startCount(blockingCallsOnThisThread), wasArmed(armedOnThisThread)
{
    armedOnThisThread = true;
}

ScopedBlockingCallCounter::~ScopedBlockingCallCounter()
{
    armedOnThisThread = wasArmed;
}

long ScopedBlockingCallCounter::count() const noexcept
{
    return blockingCallsOnThisThread - startCount;
}

bool ScopedBlockingCallCounter::available() noexcept
{
#ifdef MIRELANE_COUNT_BLOCKING_CALLS
    return true;
#else
    return false;
#endif
}
