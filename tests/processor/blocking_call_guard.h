#pragma once

// Counts the calls that can block the calling thread (locking a mutex or read-write lock,
// waiting on a condition variable or semaphore, sleeping, yielding, joining) made by the
// calling thread while an instance lives on that thread, the way ScopedAllocationCounter counts
// allocations. Try-locks never block and are not counted.
class ScopedBlockingCallCounter
{
  public:
    ScopedBlockingCallCounter() noexcept;
    ~ScopedBlockingCallCounter();
    ScopedBlockingCallCounter(const ScopedBlockingCallCounter&) = delete;
    ScopedBlockingCallCounter& operator=(const ScopedBlockingCallCounter&) = delete;

    // Blocking calls made by this thread since construction.
    long count() const noexcept;

    // False where the calls can't be counted: ThreadSanitizer owns these entry points.
    static bool available() noexcept;

  private:
    long startCount;
    bool wasArmed;
};
