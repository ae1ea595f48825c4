// Benchmarks of the data file and the listing screen. Every figure is
// measured beside the bare cost of the same work on the same bytes, in
// the same run, alternating the two, and reported as a ratio: on a shared
// machine an absolute time means little.
//
//   prokat_bench                     all benchmarks, then a summary table
//   prokat_bench --write-data N      writes texnika.txt of N records here
//   prokat_bench --load-peak         (internal) loads texnika.txt here and
//                                    prints its peak memory figures
//
// The benchmarks work in a fresh folder made under $PROKAT_BENCH_DIR, or
// under the current folder when that is unset, so that the saves and
// their baseline hit a real file system (not a tmpfs, where fsync costs
// nothing).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "console/listing.h"
#include "console/terminal.h"
#include "records/datafile.h"
#include "records/texnika.h"

extern char** environ;

namespace {

const int64_t kSizes[] = {1000, 100000, 1000000};

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "prokat_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// ---------------------------------------------------------------- data

// Shop-like records: Cyrillic and Latin words in code page 866, years,
// and rented counts, some negative, all varied by the record's number.
std::vector<Texnika> MakeRecords(size_t n) {
    static const char* const names[] = {"Холодильник", "Пылесос", "Стиральная_машина",
                                        "Микроволновка", "Утюг", "Телевизор", "Kettle"};
    static const char* const countries[] = {"Россия", "Китай", "Германия", "Япония", "Korea"};
    static const char* const markas[] = {"Bosch", "Samsung", "Атлант", "LG", "Indesit", "Горизонт"};
    static const char* const models[] = {"X-100", "КМ2", "A7", "Pro-15", "Бирюса-3"};
    UseCharset("UTF-8");
    std::vector<Texnika> v(n);
    char word[64];
    for (size_t i = 0; i < n; ++i) {
        Texnika& t = v[i];
        std::snprintf(word, sizeof word, "%s%zu", names[i % 7], i % 100);
        FromTerminal(word, std::strlen(word), t.Name, sizeof t.Name);
        const char* c = countries[i % 5];
        FromTerminal(c, std::strlen(c), t.Country, sizeof t.Country);
        const char* m = markas[i % 6];
        FromTerminal(m, std::strlen(m), t.Marka, sizeof t.Marka);
        std::snprintf(word, sizeof word, "%s/%zu", models[i % 5], i % 1000);
        FromTerminal(word, std::strlen(word), t.Model, sizeof t.Model);
        t.Year = 1980 + static_cast<int32_t>(i % 45);
        t.CountRent = static_cast<int32_t>(i % 50) - 3;
    }
    return v;
}

void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            Die("write");
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

size_t ReadAll(int fd, char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, p + done, n - done);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            Die("read");
        }
        done += static_cast<size_t>(r);
    }
    return done;
}

void WriteDataFile(const std::vector<Texnika>& records) {
    int fd = open(kDataFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) Die("open texnika.txt");
    WriteAll(fd, reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Texnika));
    if (close(fd) != 0) Die("close texnika.txt");
}

void SetList(const std::vector<Texnika>& records) {
    lst.Clear();
    if (!lst.Reserve(records.size())) Die("no memory for the list");
    for (const Texnika& t : records)
        if (!lst.Append(t)) Die("no memory for the list");
}

// ---------------------------------------------------------------- timing

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Row {
    std::string what;
    int64_t n = 0;
    std::vector<double> op, base, ratio;
    double goal = 0;
};

std::vector<Row> rows;

Row& RowFor(const std::string& what, int64_t n, double goal) {
    for (Row& r : rows)
        if (r.what == what && r.n == n) return r;
    rows.push_back(Row{what, n, {}, {}, {}, goal});
    return rows.back();
}

// Times op and base once per iteration, in alternating order so that
// neither always finds the caches and the disk in the state the other
// left. The manual time of the benchmark is that of op; the counters
// carry the medians and the median of the per-iteration ratios.
template <class Op, class Base>
void Paired(benchmark::State& state, const char* what, double goal, Op op, Base base) {
    Row& row = RowFor(what, state.range(0), goal);
    bool opFirst = true;
    std::vector<double> ops, bases, ratios;
    for (auto _ : state) {
        double tOp, tBase;
        if (opFirst) {
            double t0 = Now();
            op();
            double t1 = Now();
            base();
            tBase = Now() - t1;
            tOp = t1 - t0;
        } else {
            double t0 = Now();
            base();
            double t1 = Now();
            op();
            tOp = Now() - t1;
            tBase = t1 - t0;
        }
        opFirst = !opFirst;
        state.SetIterationTime(tOp);
        ops.push_back(tOp);
        bases.push_back(tBase);
        ratios.push_back(tOp / tBase);
    }
    row.op.insert(row.op.end(), ops.begin(), ops.end());
    row.base.insert(row.base.end(), bases.begin(), bases.end());
    row.ratio.insert(row.ratio.end(), ratios.begin(), ratios.end());
    state.counters["op_ms"] = Median(ops) * 1e3;
    state.counters["base_ms"] = Median(bases) * 1e3;
    state.counters["ratio"] = Median(ratios);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) *
                            static_cast<int64_t>(sizeof(Texnika)));
}

// ---------------------------------------------------------------- load

void BM_Load(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    WriteDataFile(MakeRecords(n));
    lst.Clear();

    // Both sides give their memory back inside the timing, so both pay
    // for fresh pages the way the program's one load at start-up does.
    auto op = [&] {
        int err = 0;
        if (Load(err) != Loaded::Read || lst.size() != n) {
            errno = err;
            Die("Load");
        }
        benchmark::DoNotOptimize(lst.data());
        lst.Clear();
    };
    auto base = [&] {
        int fd = open(kDataFile, O_RDONLY | O_CLOEXEC);
        if (fd < 0) Die("open");
        struct stat st;
        if (fstat(fd, &st) != 0) Die("fstat");
        size_t size = static_cast<size_t>(st.st_size);
        char* buf = new char[size];  // not zeroed
        if (ReadAll(fd, buf, size) != size) Die("short read");
        close(fd);
        benchmark::DoNotOptimize(buf);
        delete[] buf;
    };
    Paired(state, "Load", 1.2, op, base);
}

// ---------------------------------------------------------------- save

void BM_Save(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    SetList(MakeRecords(n));
    const char* bytes = reinterpret_cast<const char*>(lst.data());
    size_t size = n * sizeof(Texnika);
    WriteDataFile(MakeRecords(n));

    auto op = [&] {
        int err = Save();
        if (err != 0) {
            errno = err;
            Die("Save");
        }
    };
    // The bare durable replacement of a file: new file, write, fsync,
    // rename over the old one, fsync of the folder.
    auto base = [&] {
        int fd = open("baseline.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) Die("open baseline.tmp");
        WriteAll(fd, bytes, size);
        if (fsync(fd) != 0) Die("fsync");
        if (close(fd) != 0) Die("close");
        if (rename("baseline.tmp", "baseline.txt") != 0) Die("rename");
        int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) Die("open .");
        if (fsync(dir) != 0 && errno != EINVAL) Die("fsync .");
        close(dir);
    };
    Paired(state, "Save", 1.2, op, base);
    lst.Clear();
}

// ---------------------------------------------------------------- listing

// Size of the terminal layer's output buffer.
constexpr size_t kOutBuf = 1 << 16;

void BM_Listing(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    SetList(MakeRecords(n));
    UseCharset("UTF-8");

    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) Die("open /dev/null");

    // The listing's own bytes, taken once through a memory file.
    int mem = memfd_create("listing", MFD_CLOEXEC);
    if (mem < 0) Die("memfd_create");
    Attach(null, mem);
    Listing(kCountryList);
    Flush();
    off_t len = lseek(mem, 0, SEEK_CUR);
    if (len < 0) Die("lseek");
    std::string prepared(static_cast<size_t>(len), '\0');
    if (pread(mem, prepared.data(), prepared.size(), 0) != len) Die("pread");
    close(mem);
    Attach(null, null);

    static char obuf[kOutBuf];
    auto op = [&] {
        Listing(kCountryList);
        Flush();
    };
    auto base = [&] {
        const char* p = prepared.data();
        size_t left = prepared.size();
        while (left > 0) {
            size_t part = std::min(left, kOutBuf);
            std::memcpy(obuf, p, part);
            benchmark::DoNotOptimize(obuf);
            WriteAll(null, obuf, part);
            p += part;
            left -= part;
        }
    };
    Paired(state, "Listing", 2.0, op, base);
    state.counters["MiB_out"] = static_cast<double>(prepared.size()) / (1 << 20);
    close(null);
    lst.Clear();
}

// ---------------------------------------------------------------- memory

struct Peak {
    long before = 0, after = 0;  // VmHWM around Load, KiB
};

// Runs this program again with --load-peak in the current folder: a
// fresh process, so that nothing of the benchmark's own memory counts.
Peak LoadPeak() {
    int fds[2];
    if (pipe(fds) != 0) Die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char self[] = "/proc/self/exe";
    char flag[] = "--load-peak";
    char* argv[] = {self, flag, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        Die("posix_spawn");
    }
    close(fds[1]);
    char text[128] = {};
    size_t got = ReadAll(fds[0], text, sizeof text - 1);
    close(fds[0]);
    int status;
    if (waitpid(pid, &status, 0) < 0) Die("waitpid");
    Peak p;
    if (got == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text, "%ld %ld", &p.before, &p.after) != 2) {
        errno = 0;
        Die("--load-peak child failed");
    }
    return p;
}

struct MemRow {
    int64_t n;
    std::vector<double> delta, after;  // bytes
};
std::vector<MemRow> memRows;

void BM_Memory(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    WriteDataFile(MakeRecords(n));
    MemRow row{state.range(0), {}, {}};
    for (auto _ : state) {
        Peak p = LoadPeak();
        row.delta.push_back(static_cast<double>(p.after - p.before) * 1024);
        row.after.push_back(static_cast<double>(p.after) * 1024);
    }
    double image = 96.0 * static_cast<double>(n);
    state.counters["peak_delta_MiB"] = Median(row.delta) / (1 << 20);
    state.counters["peak_MiB"] = Median(row.after) / (1 << 20);
    state.counters["image_MiB"] = image / (1 << 20);
    state.counters["ratio"] = Median(row.delta) / image;
    memRows.push_back(row);
}

// The high-water mark of this process's resident memory, KiB. Not
// ru_maxrss: Linux carries that over from the parent across exec, so a
// child of the benchmark would report the benchmark's own peak.
long HighWater() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) Die("/proc/self/status");
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    if (kib < 0) {
        errno = 0;
        Die("no VmHWM in /proc/self/status");
    }
    return kib;
}

int LoadPeakChild() {
    long before = HighWater();
    int err = 0;
    if (Load(err) != Loaded::Read) {
        errno = err;
        Die("Load");
    }
    std::printf("%ld %ld %zu\n", before, HighWater(), lst.size());
    return 0;
}

// ---------------------------------------------------------------- summary

void PrintSummary() {
    std::printf("\n%-8s %9s %11s %11s %8s %6s %7s\n", "what", "N", "op ms", "base ms",
                "ratio", "goal", "runs");
    for (const Row& r : rows) {
        double ratio = Median(r.ratio);
        std::printf("%-8s %9lld %11.3f %11.3f %8.3f %6.2f %7zu %s\n", r.what.c_str(),
                    static_cast<long long>(r.n), Median(r.op) * 1e3, Median(r.base) * 1e3,
                    ratio, r.goal, r.ratio.size(), ratio <= r.goal ? "ok" : "MISSED");
    }
    // Allowed: the image, 5% of it, and 4 MiB for everything else.
    std::printf("\n%-8s %9s %11s %11s %8s %11s\n", "memory", "N", "image MiB", "delta MiB",
                "ratio", "peak MiB");
    for (const MemRow& m : memRows) {
        double image = 96.0 * static_cast<double>(m.n);
        double delta = Median(m.delta), after = Median(m.after);
        bool ok = after <= image * 1.05 + 4.0 * (1 << 20);
        std::printf("%-8s %9lld %11.2f %11.2f %8.3f %11.2f %s\n", "Load", static_cast<long long>(m.n),
                    image / (1 << 20), delta / (1 << 20), delta / image, after / (1 << 20),
                    ok ? "ok" : "MISSED");
    }
}

std::string MakeWorkFolder() {
    const char* root = std::getenv("PROKAT_BENCH_DIR");
    std::string templ = std::string(root && *root ? root : ".") + "/prokat-bench.XXXXXX";
    if (!mkdtemp(templ.data())) Die("mkdtemp");
    char* real = realpath(templ.c_str(), nullptr);
    if (!real) Die("realpath");
    std::string dir = real;
    std::free(real);
    return dir;
}

void RemoveWorkFolder(const std::string& dir) {
    static const char* const names[] = {"texnika.txt", "texnika.txt.tmp", "baseline.txt",
                                        "baseline.tmp"};
    for (const char* name : names) unlink((dir + "/" + name).c_str());
    if (rmdir(dir.c_str()) != 0) std::fprintf(stderr, "prokat_bench: %s left behind\n", dir.c_str());
}

}  // namespace

BENCHMARK(BM_Load)->ArgName("N")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Save)->ArgName("N")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Listing)->ArgName("N")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Memory)->ArgName("N")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--load-peak") == 0) return LoadPeakChild();
    if (argc == 3 && std::strcmp(argv[1], "--write-data") == 0) {
        WriteDataFile(MakeRecords(std::strtoull(argv[2], nullptr, 10)));
        return 0;
    }

    // A fixed threshold: every buffer of 64 KiB or more is mapped fresh
    // and unmapped when freed, as at the program's one load. Left to
    // itself, malloc would raise the threshold after the first free and
    // later iterations would reuse pages already faulted in.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::string dir = MakeWorkFolder();
    if (chdir(dir.c_str()) != 0) Die("chdir");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    if (chdir("/") != 0) Die("chdir /");
    RemoveWorkFolder(dir);
    return 0;
}
