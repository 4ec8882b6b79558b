#pragma once
// Counts every heap allocation of the process: include it in exactly one source of a
// benchmark program (it replaces the global operator new/delete over malloc/free).
#include <atomic>
#include <cstdlib>
#include <new>

namespace hand::bench {
inline std::atomic<long> allocations{0};
}  // namespace hand::bench

// GCC cannot see that the replaced pair matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    hand::bench::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
