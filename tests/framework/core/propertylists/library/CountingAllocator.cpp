/*
 * Puts counting wrappers in place of the process's malloc family and strcmp, so a test can read
 * what code really allocates and compares. Each allocating wrapper calls the C library's own
 * function and adds the chunk it got to a running total, which also pushes up a recorded peak;
 * freeing takes the chunk off again. All state is three process-wide atomics, and the wrappers
 * allocate nothing themselves, so counting never re-enters them. To measure, note the held bytes,
 * reset the peak, run the code, then subtract.
 */
#include "tests/framework/core/propertylists/library/CountingAllocator.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

// The C library's own allocator, which it exports under these names for replacements like this.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* pointer);
}

namespace {

// Signed, so that frees outweighing the counted allocations give a negative total, which the
// readers clamp to 0, not a huge unsigned one.
std::atomic<qint64> g_held{0};
std::atomic<qint64> g_peak{0};
std::atomic<quint64> g_comparisons{0};

// The chunk an allocation takes: what it may use and the allocator's 8-byte header.
qint64 chunkOf(void* pointer) {
    return pointer ? static_cast<qint64>(::malloc_usable_size(pointer)) + 8 : 0;
}

void counted(void* pointer) {
    // fetch_add returns the total before the addition, so the chunk is added again: 100 held and a
    // chunk of 32 give 132.
    const qint64 now = g_held.fetch_add(chunkOf(pointer)) + chunkOf(pointer);
    qint64 peak = g_peak.load();
    // A failed exchange reloads `peak`, so the loop ends once this total is stored or another
    // thread has stored one as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void uncounted(void* pointer) {
    g_held.fetch_sub(chunkOf(pointer));
}

} // namespace

extern "C" {

void* malloc(size_t size) {
    void* pointer = __libc_malloc(size);
    counted(pointer);
    return pointer;
}

void* calloc(size_t count, size_t size) {
    void* pointer = __libc_calloc(count, size);
    counted(pointer);
    return pointer;
}

void* realloc(void* pointer, size_t size) {
    // Measured before the call, because afterwards the old block may be gone.
    const qint64 before = chunkOf(pointer);
    void* moved = __libc_realloc(pointer, size);
    // A null result for a nonzero size means the old block still stands, so its count must stay
    // too.
    if (moved || size == 0) {
        g_held.fetch_sub(before);
        counted(moved);
    }
    return moved;
}

void free(void* pointer) {
    // The chunk's size can be read only while the block is still allocated, so this must come
    // before the free.
    uncounted(pointer);
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
    void* pointer = __libc_memalign(alignment, size);
    counted(pointer);
    return pointer;
}

void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    void* pointer = memalign(alignment, size);
    if (!pointer) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

void* valloc(size_t size) {
    void* pointer = __libc_valloc(size);
    counted(pointer);
    return pointer;
}

void* pvalloc(size_t size) {
    void* pointer = __libc_pvalloc(size);
    counted(pointer);
    return pointer;
}

// Written out byte by byte: this is the strcmp every library of the process now calls.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) int strcmp(const char* left,
                                                                         const char* right) {
    g_comparisons.fetch_add(1, std::memory_order_relaxed);
    const auto* a = reinterpret_cast<const unsigned char*>(left);
    const auto* b = reinterpret_cast<const unsigned char*>(right);
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    // Bytes compare as unsigned, as the C standard asks: "ab" against "ac" gives 98 - 99 = -1.
    return static_cast<int>(*a) - static_cast<int>(*b);
}

} // extern "C"

quint64 CountingAllocator::held() {
    return static_cast<quint64>(std::max<qint64>(0, g_held.load()));
}

void CountingAllocator::resetPeak() {
    g_peak.store(g_held.load());
}

quint64 CountingAllocator::peak() {
    return static_cast<quint64>(std::max<qint64>(0, g_peak.load()));
}

quint64 CountingAllocator::comparisons() {
    return g_comparisons.load();
}

void CountingAllocator::resetComparisons() {
    g_comparisons.store(0);
}
