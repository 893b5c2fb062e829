#pragma once

// Counts heap allocations (malloc and its relatives, which every operator new ends in) made by
// the calling thread while an instance lives on that thread. Other threads are never counted.
class ScopedAllocationCounter
{
  public:
    ScopedAllocationCounter() noexcept;
    ~ScopedAllocationCounter();
    ScopedAllocationCounter(const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator=(const ScopedAllocationCounter&) = delete;

    // Allocations made by this thread since construction.
    long count() const noexcept;

  private:
    long startCount;
    bool wasArmed;
};
