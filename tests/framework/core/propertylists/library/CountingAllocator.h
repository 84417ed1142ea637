/** @brief Every allocation and string comparison of the test process counted, to hold a model of
 *  what a library takes to what it really takes. */
#pragma once

#include <QtGlobal>

/// Linked into a test program of its own: it replaces the process's malloc family (on top of the
/// C library's own allocator) and strcmp, for every library the program loads. Sizes are counted
/// as the allocator lays them out, each allocation in its whole chunk with its header. Counters
/// are process-wide; measure from one thread while no other allocates.
namespace CountingAllocator {

/// Bytes held now in allocations.
quint64 held();
/// Starts a measurement of the peak from what is held now.
void resetPeak();
/// The most held at once since `resetPeak`.
quint64 peak();

/// Calls of strcmp since `resetComparisons`.
quint64 comparisons();
void resetComparisons();

} // namespace CountingAllocator
