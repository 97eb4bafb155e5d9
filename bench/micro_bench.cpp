// Micro-benchmarks of what the library does inside the agent's threads.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchData.h"
#include "CoreDump.h"
#include "MemInfoReport.h"
#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

// The library reads its payload key from the settings file named here.
struct BenchSettings {
    // Builds the settings in three steps: a fresh directory, the file in it, then the variable
    // that names the file. It has to run before the library first needs the key, so the benchmarks
    // that encrypt call Settings() ahead of their timed loop.
    BenchSettings()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/vexil-bench-XXXXXX";
        directory = mkdtemp(pattern);
        const std::string path = directory + "/report.conf";
        std::FILE* file = std::fopen(path.c_str(), "w");
        std::fputs("server = 127.0.0.1:9\npayload_key = b3nchK3y\n", file);
        std::fclose(file);
        // The last argument replaces an inherited value, so a developer's own settings file does
        // not supply the key here.
        setenv("VEXIL_REPORT_CONF", path.c_str(), 1);
    }
    // Runs at normal exit, when the static in Settings() is destroyed, and also takes along what
    // MakeCoreDump left in the directory.
    ~BenchSettings() { std::system(("rm -rf " + directory).c_str()); }
    std::string directory;
};

// The function static is built on the first call and shared afterwards, so calling this repeatedly
// costs nothing and keeps one directory per process.
const BenchSettings& Settings()
{
    static const BenchSettings settings;
    return settings;
}

// One slot per kind, holding the size last asked for. A request for another size overwrites the
// slot, so text seen through an earlier reference changes with it. There is no lock: callers must
// stay on one thread.
const std::string& CachedDump(int kind, size_t size)
{
    static std::string dumps[5];
    static size_t sizes[5];
    // Sizes start at zero, so a request for 0 bytes matches at once and returns the empty string,
    // which DumpOf turns into a skipped benchmark.
    if (sizes[kind] != size) {
        if (kind == 4) {
            dumps[kind] = bench::MakeCoreDump(size, Settings().directory);
        } else {
            dumps[kind] = bench::MakeDump(static_cast<bench::DumpKind>(kind), size);
        }
        // Recorded even when the generator returned nothing, so a failed dump is not attempted
        // again each time the benchmark function is re-entered.
        sizes[kind] = size;
    }
    return dumps[kind];
}

// Kind 4 is handled apart from the DumpKind values, here as in CachedDump; the two must agree on
// that number.
const char* KindName(int kind)
{
    return kind == 4 ? "core" : bench::DumpKindName(static_cast<bench::DumpKind>(kind));
}

// The dump that the state's first two arguments name (kind, size), or null
// with the benchmark skipped.
const std::string* DumpOf(benchmark::State& state)
{
    const std::string& dump = CachedDump(int(state.range(0)), size_t(state.range(1)));
    if (dump.empty()) {
        // Marking the state does not leave the benchmark function; the null result tells the
        // caller to return before its loop.
        state.SkipWithError("no dump");
        return nullptr;
    }
    return &dump;
}

// The ratio is compressed over original size, so smaller is better: 12 MiB from 48 MiB gives 0.25.
// Throughput counts the uncompressed input, which keeps compressors comparable whatever they
// write.
void CountCompression(benchmark::State& state, const std::string& dump, size_t compressed)
{
    state.counters["ratio"] = double(compressed) / double(dump.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dump.size()));
}

void BM_EncryptPostBuffer(benchmark::State& state)
{
    Settings();
    const std::string plain = bench::MakeDump(bench::DumpKind::kText, state.range(0));
    std::string hex;
    for (auto _ : state) {
        if (!CReportError::EncryptPostBuffer(plain, hex)) {
            state.SkipWithError("EncryptPostBuffer refused");
            // SkipWithError does not end the current pass by itself, so the loop is left by hand.
            break;
        }
        benchmark::DoNotOptimize(hex.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// 100 bytes, 20 KiB, 1 MiB and 16 MiB.
BENCHMARK(BM_EncryptPostBuffer)->Arg(100)->Arg(20 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_ToHex(benchmark::State& state)
{
    const std::string bytes = bench::MakeDump(bench::DumpKind::kRandom, state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zub::CAlgorithmUtil::toHex(bytes));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ToHex)->Arg(1 << 20)->Arg(16 << 20);

void BM_ToBase64(benchmark::State& state)
{
    const std::string bytes = bench::MakeDump(bench::DumpKind::kRandom, state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zub::CAlgorithmUtil::toBase64(bytes));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ToBase64)->Arg(1 << 20)->Arg(16 << 20);

// The reference a user would otherwise reach for: one-shot zlib level 6.
void BM_ZlibLevel6(benchmark::State& state)
{
    const std::string* found = DumpOf(state);
    if (found == nullptr) {
        return;
    }
    const std::string& dump = *found;
    // Sized for the worst case and allocated once, so the loop times compression and not the
    // growth of the buffer.
    std::string out(compressBound(dump.size()), '\0');
    uLongf length = 0;
    for (auto _ : state) {
        // compress2 reads the capacity from length and writes the compressed size back to it.
        // Without this reset the second pass would be offered only as much room as the first
        // result took.
        length = out.size();
        compress2(reinterpret_cast<Bytef*>(&out[0]), &length,
                  reinterpret_cast<const Bytef*>(dump.data()), dump.size(), 6);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(KindName(int(state.range(0))));
    CountCompression(state, dump, length);
}

// The candidate compressor: libdeflate writes the same RFC 1950 format.
void BM_Libdeflate(benchmark::State& state)
{
    const std::string* found = DumpOf(state);
    if (found == nullptr) {
        return;
    }
    const std::string& dump = *found;
    // One compressor serves all passes, so its allocation is not timed, whereas compress2 sets up
    // its state in each call.
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(int(state.range(2)));
    std::string out(libdeflate_zlib_compress_bound(compressor, dump.size()), '\0');
    size_t length = 0;
    for (auto _ : state) {
        length =
            libdeflate_zlib_compress(compressor, dump.data(), dump.size(), &out[0], out.size());
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_compressor(compressor);
    state.SetLabel(std::string(KindName(int(state.range(0)))) + " level " +
                   std::to_string(state.range(2)));
    CountCompression(state, dump, length);
}

void BM_ZlibCompress(benchmark::State& state)
{
    const std::string* found = DumpOf(state);
    if (found == nullptr) {
        return;
    }
    const std::string& dump = *found;
    size_t length = 0;
    for (auto _ : state) {
        // The result is created and destroyed inside the loop, so its allocation counts towards
        // the time, unlike in the two benchmarks above.
        const std::string out = zub::CZipUtil::zlibCompress(dump);
        length = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(KindName(int(state.range(0))));
    CountCompression(state, dump, length);
}

void BM_GetSendBuffer(benchmark::State& state)
{
    // Needed for kinds 0 to 3, because CachedDump touches the settings only for kind 4.
    Settings();
    const std::string* found = DumpOf(state);
    if (found == nullptr) {
        return;
    }
    const std::string& dump = *found;
    size_t length = 0;
    for (auto _ : state) {
        const std::string body = CReportError::GetSendBuffer(dump, "core.bench");
        length = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetLabel(KindName(int(state.range(0))));
    state.counters["body"] = double(length);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dump.size()));
}

// The memory map filter over a large smaps text, already split into lines.
void BM_MemoryMapFilter(benchmark::State& state)
{
    const std::string smaps = bench::MakeSmaps(size_t(state.range(0)));
    std::vector<std::string> lines;
    size_t start = 0;
    // Lines are stored without their newline, and text after the last newline is dropped:
    // "a\nb\nc" yields "a" and "b".
    for (size_t end; (end = smaps.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(smaps.substr(start, end - start));
    }
    for (auto _ : state) {
        // Text and flag start afresh so that one pass cannot influence the next.
        std::string text;
        text.reserve(kMemoryMapRoom);
        bool nscdHostsSeen = false;
        FilterMemoryMap(lines, text, nscdHostsSeen);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(smaps.size()));
}
BENCHMARK(BM_MemoryMapFilter)->Arg(1 << 20)->Arg(8 << 20);

// Sizes come from VEXIL_BENCH_DUMP_MIB (default 48) so that CI can run tiny.
void DumpArgs(benchmark::internal::Benchmark* b)
{
    const char* mib = getenv("VEXIL_BENCH_DUMP_MIB");
    // The parentheses make the shift apply to either source: 48 becomes 50331648 bytes. Text that
    // is not a number gives 0, and the dump benchmarks are then skipped.
    const long size = (mib != nullptr ? atol(mib) : 48) << 20;
    // The upper bound matches the five slots in CachedDump; a higher kind would index past them.
    for (int kind = 0; kind <= 4; ++kind) {
        b->Args({kind, size});
    }
    b->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
}
BENCHMARK(BM_ZlibLevel6)->Apply(DumpArgs);
BENCHMARK(BM_ZlibCompress)->Apply(DumpArgs);

void LibdeflateArgs(benchmark::internal::Benchmark* b)
{
    // The same size as in DumpArgs, so the dumps already in the cache are reused rather than
    // rebuilt.
    const char* mib = getenv("VEXIL_BENCH_DUMP_MIB");
    const long size = (mib != nullptr ? atol(mib) : 48) << 20;
    for (int kind = 0; kind <= 4; ++kind) {
        // Three levels for five kinds make 15 runs; the level arrives in BM_Libdeflate as
        // range(2).
        for (int level : {1, 6, 9}) {
            b->Args({kind, size, level});
        }
    }
    b->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
}
BENCHMARK(BM_Libdeflate)->Apply(LibdeflateArgs);
BENCHMARK(BM_GetSendBuffer)->Apply(DumpArgs);

}  // namespace

BENCHMARK_MAIN();
