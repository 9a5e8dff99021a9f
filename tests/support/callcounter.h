#pragma once

#include <cstdint>

namespace Zelk {
namespace Test {

// What the library cannot tell about itself, counted per thread: heap allocations (the
// global operator new, replaced) and wall-clock reads (time(), interposed: the library's
// clock calls it, and the call goes on to the C library's). callcounter.cpp does the
// replacing for the whole binary it is linked into, which also takes the sanitizers'
// checks of new and delete from it: only the benchmarks and the tests that count a pass
// link it.

/// Heap allocations made on the calling thread so far.
std::uint64_t allocationsOnThisThread();

/// Wall-clock reads made on the calling thread so far.
std::uint64_t clockReadsOnThisThread();

} // namespace Test
} // namespace Zelk
