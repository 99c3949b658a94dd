// A counting, failure-injecting allocator installed into the library through
// its memory-functions option. Every block the library obtains or releases
// passes through it, so tests can prove that nothing leaks, that nothing is
// allocated behind the library's back, and that every allocation failure is
// handled.
#pragma once

#include <cstddef>

namespace testsupport {

// Installs the hooks (before any other library call). Returns false if the
// library refused them.
bool install_allocator();
bool allocator_installed();

// Blocks currently allocated through the hooks.
long outstanding();
// Allocation calls (malloc, calloc, realloc of a new size) made so far.
long allocation_calls();
// Makes the k-th allocation call from now fail (1-based); 0 turns it off.
void fail_nth_allocation(long k);
// Whether the armed failure has been delivered.
bool failure_delivered();
// The largest block asked for since the last reset (or the start).
std::size_t largest_block();
void reset_largest_block();

// Runs body() once to count its allocations, then once for every k,
// with the k-th allocation failing. body() must release what it obtained;
// after each run the number of outstanding blocks must be back where it
// started. body receives the index of the failing allocation (0 for the
// clean run). Returns the number of allocations of the clean run.
template <typename Body>
long sweep_allocations(Body &&body);

}  // namespace testsupport

#include <gtest/gtest.h>

template <typename Body>
long testsupport::sweep_allocations(Body &&body)
{
    const long base = outstanding();
    const long before = allocation_calls();
    body(0L);
    const long total = allocation_calls() - before;
    EXPECT_EQ(outstanding(), base) << "clean run leaked";
    for (long k = 1; k <= total; ++k) {
        fail_nth_allocation(k);
        body(k);
        const bool delivered = failure_delivered();
        fail_nth_allocation(0);
        EXPECT_TRUE(delivered) << "allocation " << k << " of " << total << " never happened";
        EXPECT_EQ(outstanding(), base) << "leak when allocation " << k << " of " << total
                                       << " failed";
    }
    return total;
}
