// Contents kept as files in a directory beside contents kept in PostgreSQL
// (blobs = postgresql): the time to keep an upload written piece by piece as
// the receiver writes it, the time to read it back as a file on another
// server of the store (from the database into its cache), and how much the
// process's peak memory grew meanwhile. A PostgreSQL server of the
// benchmark's own, fsync on. Prints Markdown.
//
// usage: vexil_blob_store_bench [--mib N[,N...]] [--rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BlobStore.h"
#include "PostgresServer.h"
#include "PostgresStore.h"
#include "TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A line of /proc/self/status in kB ("VmHWM:", "VmRSS:").
long StatusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(field));
        }
    }
    return -1;
}

// The peak back to the memory in use now.
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Writes mib MiB of incompressible bytes in 64 KiB pieces, never whole.
bool Keep(store::BlobStore& blobs, size_t mib, unsigned seed, std::string& sha256)
{
    std::mt19937_64 random(seed);
    std::vector<uint64_t> piece(65536 / sizeof(uint64_t));
    store::BlobStore::Writer writer;
    std::string error;
    if (blobs.Begin(writer, error) != store::BlobStore::PutResult::kStored) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    for (size_t written = 0; written < mib << 20; written += 65536) {
        for (uint64_t& word : piece) {
            word = random();
        }
        if (!writer.Write(reinterpret_cast<const char*>(piece.data()), 65536)) {
            return false;
        }
    }
    if (!writer.Finish(sha256, error) ||
        writer.Commit(error) != store::BlobStore::PutResult::kStored) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}

struct Figures {
    double keep = 0;
    double read = 0;
    long peakGrowthKb = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<size_t> sizes = {16, 128};
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--mib") {
            sizes.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) {
                sizes.push_back(static_cast<size_t>(std::atol(item.c_str())));
            }
        } else if (name == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    PostgresServer database;
    if (!database.ok()) {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", database.error().c_str());
        return 1;
    }
    std::printf(
        "| contents in | size | keep (s) | read back elsewhere (s) | peak memory growth "
        "(MiB) |\n|---|---|---|---|---|\n");
    unsigned seed = 1;
    for (const size_t mib : sizes) {
        for (const bool inDatabase : {false, true}) {
            std::vector<Figures> runs;
            for (int round = 0; round < rounds; ++round) {
                TempDir dir;
                std::string error;
                const std::string blobs = inDatabase ? store::kBlobsInDatabase : dir.file("blobs");
                auto writer = store::postgres::PostgresStore::Open(database.url(), blobs, error);
                auto reader = store::postgres::PostgresStore::Open(database.url(), blobs, error);
                if (writer == nullptr || reader == nullptr) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                    return 1;
                }
                Figures figures;
                ResetPeak();
                const long before = StatusKb("VmRSS:");
                std::string sha256;
                const auto kept = Clock::now();
                if (!Keep(writer->Blobs(), mib, seed++, sha256)) {
                    return 1;
                }
                figures.keep = Seconds(kept);
                std::string path;
                const auto read = Clock::now();
                if (!reader->Blobs().LocalPath(sha256, path, error)) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                    return 1;
                }
                figures.read = Seconds(read);
                figures.peakGrowthKb = StatusKb("VmHWM:") - before;
                runs.push_back(figures);
                writer->Blobs().Remove(sha256);
            }
            std::sort(runs.begin(), runs.end(),
                      [](const Figures& a, const Figures& b) { return a.keep < b.keep; });
            const Figures& median = runs[runs.size() / 2];
            std::printf("| %s | %zu MiB | %.3f | %.3f | %.1f |\n",
                        inDatabase ? "PostgreSQL" : "a directory", mib, median.keep, median.read,
                        static_cast<double>(median.peakGrowthKb) / 1024.0);
        }
    }
    std::printf(
        "\nMedian of %d rounds (by keep time); the read back is by a second store on "
        "the same database (its cache empty) or the same directory. Peak memory growth: "
        "VmHWM over VmRSS before the run, the peak reset first.\n",
        rounds);
    return 0;
}
