#pragma once
// Heap allocations made by the calling thread, counted by the replaced global
// operator new of this binary (alloc_counter.cpp).

#include <cstdint>

namespace bench {

// Allocations made by this thread since it started. Thread-safe (per thread).
std::uint64_t thread_allocations() noexcept;

}  // namespace bench
