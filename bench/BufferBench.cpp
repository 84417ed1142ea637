/** @brief QFBuffer throughput: append then read 1,380-byte chunks, beside a plain memcpy of them.
 */
#include "framework/core/QFBuffer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr qint64 kChunk = 1380; // a tunnel packet of a 1,400-byte MTU path
constexpr int kChunksPerRound = 40;

/// Fills the buffer with a round of chunks and drains it again, the way the packet pump does.
void BufferAppendRead(benchmark::State& state) {
    QFBuffer buffer(QFBuffer::kDefaultSize);
    const std::vector<char> chunk(kChunk, '\x5a');
    for (auto _ : state) {
        for (int i = 0; i < kChunksPerRound; ++i) {
            benchmark::DoNotOptimize(buffer.writeRawData(chunk.data(), kChunk));
        }
        for (int i = 0; i < kChunksPerRound; ++i) {
            const QByteArray bytes = buffer.readRawData(kChunk);
            benchmark::DoNotOptimize(bytes.constData());
        }
    }
    state.SetBytesProcessed(state.iterations() * kChunksPerRound * kChunk);
}
BENCHMARK(BufferAppendRead);

/// Append, then drop the bytes with removeData: the ring's own cost without a returned copy.
void BufferAppendRemove(benchmark::State& state) {
    QFBuffer buffer(QFBuffer::kDefaultSize);
    const std::vector<char> chunk(kChunk, '\x5a');
    for (auto _ : state) {
        for (int i = 0; i < kChunksPerRound; ++i) {
            benchmark::DoNotOptimize(buffer.writeRawData(chunk.data(), kChunk));
        }
        for (int i = 0; i < kChunksPerRound; ++i) {
            buffer.removeData(kChunk);
        }
    }
    state.SetBytesProcessed(state.iterations() * kChunksPerRound * kChunk);
}
BENCHMARK(BufferAppendRemove);

/// The floor: the same bytes copied into a ring-sized array and out again with memcpy.
void PlainMemcpy(benchmark::State& state) {
    std::vector<char> ring(QFBuffer::kDefaultSize);
    const std::vector<char> chunk(kChunk, '\x5a');
    std::vector<char> out(kChunk);
    for (auto _ : state) {
        for (int i = 0; i < kChunksPerRound; ++i) {
            std::memcpy(ring.data() + i * kChunk, chunk.data(), kChunk);
        }
        for (int i = 0; i < kChunksPerRound; ++i) {
            std::memcpy(out.data(), ring.data() + i * kChunk, kChunk);
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kChunksPerRound * kChunk);
}
BENCHMARK(PlainMemcpy);

/// One producer and one consumer thread sharing a buffer.
void BufferProducerConsumer(benchmark::State& state) {
    static QFBuffer shared(QFBuffer::kDefaultSize);
    const std::vector<char> chunk(kChunk, '\x5a');
    qint64 moved = 0;
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            if (shared.writeRawData(chunk.data(), kChunk)) {
                moved += kChunk;
            }
        } else {
            const QByteArray bytes = shared.readRawData(kChunk);
            moved += bytes.size();
        }
    }
    state.SetBytesProcessed(moved);
}
BENCHMARK(BufferProducerConsumer)->Threads(2);

} // namespace

BENCHMARK_MAIN();
