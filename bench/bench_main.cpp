// Benchmarks of the data file and the listing screen. Every figure is
// measured beside the bare cost of the same work on the same bytes, in
// the same run, alternating the two, and reported as a ratio: on a shared
// machine an absolute time means little.
//
//   prokat_bench                     all benchmarks, then a summary table
//   prokat_bench --write-data N      writes texnika.txt of N records here
//   prokat_bench --load-peak         (internal) loads texnika.txt here and
//                                    prints its peak memory figures
//   prokat_bench --read FILE [SCREEN]  the bare cost of the program's
//                                    start: reads FILE into fresh huge-page
//                                    memory, then copies SCREEN (if given)
//                                    to standard output through a 64 KiB
//                                    buffer; whole_process.sh's baseline
//   prokat_bench --list FILE         the same read, then the reference
//                                    generator's listing of FILE's records
//                                    (UTF-8) to standard output
//
// The benchmarks work in a fresh folder made under $PROKAT_BENCH_DIR, or
// under the current folder when that is unset, so that the saves and
// their baseline hit a real file system (not a tmpfs, where fsync costs
// nothing). The save benchmark refuses a tmpfs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <fcntl.h>
#include <immintrin.h>
#include <malloc.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "console/listing.h"
#include "console/terminal.h"
#include "file/datafile.h"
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
// opSetup and baseSetup run untimed right before their side.
template <class Op, class Base>
void Paired(benchmark::State& state, const char* what, double goal, Op op, Base base,
            void (*opSetup)() = nullptr, void (*baseSetup)() = nullptr) {
    Row& row = RowFor(what, state.range(0), goal);
    bool opFirst = true;
    std::vector<double> ops, bases, ratios;
    auto timed = [](auto& work, void (*setup)()) {
        if (setup) setup();
        double t0 = Now();
        work();
        return Now() - t0;
    };
    for (auto _ : state) {
        double tOp, tBase;
        if (opFirst) {
            tOp = timed(op, opSetup);
            tBase = timed(base, baseSetup);
        } else {
            tBase = timed(base, baseSetup);
            tOp = timed(op, opSetup);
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

// What the machine allows for reading the data file: one read into
// fresh memory that is aligned to 2 MiB and advised for huge pages, so
// that the kernel takes a page fault every 2 MiB instead of every 4 KiB;
// the memory is given back at the end, unless size is asked for: then the
// buffer is returned, and the caller is done with it when the process ends.
char* ReadHuge(const char* path, size_t* size = nullptr) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("open");
    struct stat st;
    if (fstat(fd, &st) != 0) Die("fstat");
    const size_t huge = size_t{2} << 20;
    size_t len = (static_cast<size_t>(st.st_size) + huge - 1) / huge * huge;
    if (len == 0) len = huge;
    char* map = static_cast<char*>(mmap(nullptr, len + huge, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map == MAP_FAILED) Die("mmap");
    char* buf = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(map) + huge - 1) / huge * huge);
    if (buf > map && munmap(map, static_cast<size_t>(buf - map)) != 0) Die("munmap");
    if (munmap(buf + len, huge - static_cast<size_t>(buf - map)) != 0) Die("munmap");
    if (madvise(buf, len, MADV_HUGEPAGE) != 0) Die("madvise");
    if (ReadAll(fd, buf, static_cast<size_t>(st.st_size)) != static_cast<size_t>(st.st_size))
        Die("short read");
    close(fd);
    benchmark::DoNotOptimize(buf);
    if (size) {
        *size = static_cast<size_t>(st.st_size);
        return buf;
    }
    if (munmap(buf, len) != 0) Die("munmap");
    return nullptr;
}


void BM_Load(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    WriteDataFile(MakeRecords(n));
    lst.Clear();

    // Both sides give their memory back inside the timing, so both pay
    // for fresh pages the way the program's one load at start-up does.
    auto op = [&] {
        int err = 0;
        if (Load(err) != Loaded::Whole || lst.size() != n) {
            errno = err;
            Die("Load");
        }
        benchmark::DoNotOptimize(lst.data());
        lst.Clear();
    };
    auto base = [&] { ReadHuge(kDataFile); };
    Paired(state, "Load", 1.1, op, base);
}

// ---------------------------------------------------------------- save

void BM_Save(benchmark::State& state) {
    struct statfs fs;
    if (statfs(".", &fs) != 0) Die("statfs");
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
        state.SkipWithError("needs a real disk: the work folder is on a tmpfs, where fsync costs "
                            "nothing; set PROKAT_BENCH_DIR to a folder on a disk");
        return;
    }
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
    Paired(state, "Save", 1.05, op, base);
    lst.Clear();
}

// ---------------------------------------------------------------- listing

// Size of the terminal layer's output buffer.
constexpr size_t kOutBuf = 1 << 16;

// The reference: the same listing bytes (on a UTF-8 terminal) written
// the fastest way this benchmark's author knows, with nothing of the
// program's structure. Every label is one constant-length copy with the
// newline of the line before joined to it; fields are made 16 bytes at a
// time with SSSE3 shuffles, the bytes that are neither ASCII nor Cyrillic
// letters through a glyph table taken from the terminal layer; numbers
// are made without a branch on their value; the buffer is checked once
// a record. It needs SSSE3 and POPCNT.
namespace reference {

struct Label {
    char text[64];
    size_t len;
};

struct Tables {
    char glyph[256][4];
    unsigned char len[256];
    Label labels[6];
};

Tables Make(std::string_view countryLabel) {
    Tables t{};
    for (int b = 0; b < 256; ++b) {
        char field[2] = {static_cast<char>(b), 0};
        char out[8] = {};
        t.len[b] = static_cast<unsigned char>(ToTerminal(field, 1, out));
        std::memcpy(t.glyph[b], out, 4);
    }
    const std::string_view texts[6] = {"\n\nНаименование техники: ", countryLabel,
                                       "\nМарка техники: ",          "\nМодель техники: ",
                                       "\nГод выпуска: ",            "\nКоличество арендованной техники: "};
    for (int k = 0; k < 6; ++k) {
        Label& l = t.labels[k];
        size_t at = 0;
        if (k == 1) l.text[at++] = '\n';
        // In the terminal's character set, as the program shows it.
        at += Local(texts[k], l.text + at, sizeof l.text - at);
        l.len = at;
    }
    return t;
}

inline char* Put(char* o, const Label& l) {
    std::memcpy(o, l.text, 64);
    return o + l.len;
}

// A field in UTF-8, 16 bytes at a time (SSSE3): by the high nibble of
// each byte, ASCII (rows 2 to 7) as it is, А to п (rows 8 to A) as D0
// and the byte + 0x10, р to я (row E) as D1 and the byte - 0x60; the
// pairs (lead, second) of the 16 bytes, packed by a shuffle for each
// eight bytes chosen by which of them take two. From the first byte that
// is none of these (a control byte, box drawing, Ё, a sign of row F) to
// the end of the block, the glyph table. Every block is read whole: one
// of a field that ends before it does lies within the record.
struct Packs {
    alignas(16) unsigned char at[256][16];
};

constexpr Packs MakePacks() {
    Packs p{};
    for (int m = 0; m < 256; ++m) {
        int j = 0;
        for (int i = 0; i < 8; ++i) {
            p.at[m][j++] = static_cast<unsigned char>(2 * i);
            if (m >> i & 1) p.at[m][j++] = static_cast<unsigned char>(2 * i + 1);
        }
        while (j < 16) p.at[m][j++] = 0x80;
    }
    return p;
}

constexpr Packs kPacks = MakePacks();

// One block of a field: left of its bytes at most; false at the field's end.
[[gnu::target("ssse3,popcnt"), gnu::always_inline]] inline bool Block(char*& o,
                                                                     const unsigned char* p,
                                                                     unsigned left,
                                                                     const Tables& t) {
    const __m128i leads = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, char(0xD0), char(0xD0), char(0xD0),
                                        0, 0, 0, char(0xD1), 0);
    const __m128i adds = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x10, 0x10, 0, 0, 0,
                                       char(0xA0), 0);
    const __m128i others = _mm_setr_epi8(-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0, -1);
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i row = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
    __m128i lead = _mm_shuffle_epi8(leads, row);
    __m128i second = _mm_add_epi8(v, _mm_shuffle_epi8(adds, row));
    __m128i two = _mm_cmplt_epi8(lead, _mm_setzero_si128());
    __m128i first = _mm_or_si128(lead, _mm_andnot_si128(two, v));
    unsigned twos = static_cast<unsigned>(_mm_movemask_epi8(lead));
    unsigned other = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_shuffle_epi8(others, row), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)))));
    unsigned zero =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    unsigned n = static_cast<unsigned>(__builtin_ctz(zero | 1u << left));
    unsigned fast = static_cast<unsigned>(__builtin_ctz(other | 1u << n));
    auto pack = [](unsigned m) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(kPacks.at[m]));
    };
    __m128i lo = _mm_shuffle_epi8(_mm_unpacklo_epi8(first, second), pack(twos & 0xFF));
    __m128i hi = _mm_shuffle_epi8(_mm_unpackhi_epi8(first, second), pack(twos >> 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 + __builtin_popcount(twos & 0xFF)), hi);
    o += fast + static_cast<unsigned>(__builtin_popcount(twos & ((1u << fast) - 1)));
    for (unsigned i = fast; i < n; ++i) {
        std::memcpy(o, t.glyph[p[i]], 4);
        o += t.len[p[i]];
    }
    return n == 16;
}

template <size_t Width>
[[gnu::target("ssse3,popcnt"), gnu::always_inline]] inline char* Field(char* o, const char* f,
                                                                      const Tables& t) {
    static_assert(Width <= 32);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(f);
    if constexpr (Width > 16) {
        if (Block(o, p, 16, t)) Block(o, p + 16, Width - 16, t);
    } else {
        Block(o, p, Width, t);
    }
    return o;
}

// Eight digits at once in the lanes of one 64-bit word; the rare numbers
// of nine or ten digits take a branch of their own.
inline uint64_t Eight(uint32_t u) {
    uint64_t x = u / 10000 | uint64_t{u % 10000} << 32;
    uint64_t q = (x * 5243 >> 19) & 0x0000007F0000007F;
    uint64_t y = q | (x - q * 100) << 16;
    uint64_t d = (y * 103 >> 10) & 0x000F000F000F000F;
    return (d | (y - d * 10) << 8) + 0x3030303030303030;
}

inline char* Number(char* o, int32_t v) {
    *o = '-';
    o += v < 0;
    uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    if (u >= 100000000) {
        int n = std::snprintf(o, 16, "%u", u);
        return o + n;
    }
    static constexpr uint32_t pow10[10] = {1,      10,      100,      1000,      10000,
                                           100000, 1000000, 10000000, 100000000, 1000000000};
    uint32_t odd = u | 1;
    int t = (32 - std::countl_zero(odd)) * 1233 >> 12;
    int digits = t + 1 - (odd < pow10[t]);
    uint64_t eight = Eight(u) >> (8 * (8 - digits));
    std::memcpy(o, &eight, 8);
    return o + digits;
}

[[gnu::target("ssse3,popcnt")]] void Listing(const Records& records, const Tables& t, int out,
                                             char* buf) {
    size_t len = 0;
    auto put = [&](std::string_view text) {
        std::memcpy(buf + len, text.data(), text.size());
        len += text.size();
    };
    put("\f");
    len += Local("Список имеющейся техники: ", buf + len, kOutBuf - len);
    for (const Texnika& r : records) {
        if (len > kOutBuf - 1024) {
            WriteAll(out, buf, len);
            len = 0;
        }
        char* o = buf + len;
        o = Field<30>(Put(o, t.labels[0]), r.Name, t);
        o = Field<15>(Put(o, t.labels[1]), r.Country, t);
        o = Field<25>(Put(o, t.labels[2]), r.Marka, t);
        o = Field<15>(Put(o, t.labels[3]), r.Model, t);
        o = Number(Put(o, t.labels[4]), r.Year);
        o = Number(Put(o, t.labels[5]), r.CountRent);
        len = static_cast<size_t>(o - buf);
    }
    len += Local("\n\n", buf + len, kOutBuf - len);
    WriteAll(out, buf, len);
}

bool Runs() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
}

}  // namespace reference

// The listing's bytes as the program writes them.
std::string ListingBytes(int null) {
    int mem = memfd_create("listing", MFD_CLOEXEC);
    if (mem < 0) Die("memfd_create");
    Attach(null, mem);
    Listing(kCountryList);
    Flush();
    off_t len = lseek(mem, 0, SEEK_CUR);
    if (len < 0) Die("lseek");
    std::string bytes(static_cast<size_t>(len), '\0');
    if (pread(mem, bytes.data(), bytes.size(), 0) != len) Die("pread");
    close(mem);
    Attach(null, null);
    return bytes;
}

void BM_Listing(benchmark::State& state) {
    if (!reference::Runs()) {
        state.SkipWithError("the reference needs a processor with SSSE3 and POPCNT");
        return;
    }
    size_t n = static_cast<size_t>(state.range(0));
    SetList(MakeRecords(n));
    UseCharset("UTF-8");

    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) Die("open /dev/null");
    const std::string bytes = ListingBytes(null);

    // The reference must write exactly the program's bytes.
    static char buf[kOutBuf + 4096];
    reference::Tables tables = reference::Make(kCountryList);
    {
        int mem = memfd_create("reference", MFD_CLOEXEC);
        if (mem < 0) Die("memfd_create");
        reference::Listing(lst, tables, mem, buf);
        std::string ref(bytes.size() + 1, '\0');
        ssize_t got = pread(mem, ref.data(), ref.size(), 0);
        close(mem);
        if (got != static_cast<ssize_t>(bytes.size()) || ref.compare(0, bytes.size(), bytes) != 0) {
            errno = 0;
            Die("the reference listing differs from the program's");
        }
    }
    Attach(null, null);

    auto op = [&] {
        Listing(kCountryList);
        Flush();
    };
    auto base = [&] { reference::Listing(lst, tables, null, buf); };
    Paired(state, "Listing", 1.15, op, base);
    state.counters["MiB_out"] = static_cast<double>(bytes.size()) / (1 << 20);
    close(null);
    lst.Clear();
}

// The listing on a KOI8-R terminal against the same listing on a UTF-8
// one, both the program's own. The locale is made in the work folder
// (localedef, LOCPATH), so that nothing needs to be installed.
const char* Koi8Locale() {
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        pid_t pid;
        char prog[] = "localedef";
        char i[] = "-i", ru[] = "ru_RU", f[] = "-f", koi[] = "KOI8-R";
        char place[] = "locales/ru_RU.KOI8-R";
        char* argv[] = {prog, i, ru, f, koi, place, nullptr};
        mkdir("locales", 0755);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, prog, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        if (rc != 0) failure = "localedef cannot be run";
        else if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
            failure = "localedef -i ru_RU -f KOI8-R failed (no ru_RU or KOI8-R sources?)";
        char* here = getcwd(nullptr, 0);
        if (failure.empty() && here) setenv("LOCPATH", (std::string(here) + "/locales").c_str(), 1);
        std::free(here);
        if (failure.empty() && !std::setlocale(LC_ALL, "ru_RU.KOI8-R"))
            failure = "the ru_RU.KOI8-R locale made by localedef cannot be used";
        else if (failure.empty() && std::strcmp(nl_langinfo(CODESET), "KOI8-R") != 0)
            failure = "the locale made by localedef is not KOI8-R";
        std::setlocale(LC_ALL, "C");
    }
    return failure.empty() ? nullptr : failure.c_str();
}

void BM_ListingKoi8(benchmark::State& state) {
    if (const char* why = Koi8Locale()) {
        std::fprintf(stderr, "prokat_bench: KOI8-R listing skipped: %s\n", why);
        state.SkipWithError(why);
        return;
    }
    size_t n = static_cast<size_t>(state.range(0));
    SetList(MakeRecords(n));
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) Die("open /dev/null");
    Attach(null, null);
    auto op = [&] {
        Listing(kCountryList);
        Flush();
    };
    // The character set is chosen outside the timing, as the program
    // does once at start-up.
    Paired(
        state, "KOI8-R", 1.2, op, op, [] { UseCharset("KOI8-R"); },
        [] { UseCharset("UTF-8"); });
    UseCharset("UTF-8");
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
    if (Load(err) != Loaded::Whole) {
        errno = err;
        Die("Load");
    }
    std::printf("%ld %ld %zu\n", before, HighWater(), lst.size());
    return 0;
}

// ---------------------------------------------------------------- summary

void PrintSummary() {
    // The spread: the ratios of the middle four fifths of the iterations.
    std::printf("\n%-8s %9s %11s %11s %8s %13s %6s %7s\n", "what", "N", "op ms", "base ms",
                "ratio", "p10-p90", "goal", "runs");
    for (const Row& r : rows) {
        double ratio = Median(r.ratio);
        std::vector<double> sorted = r.ratio;
        std::sort(sorted.begin(), sorted.end());
        double p10 = sorted.empty() ? 0 : sorted[sorted.size() / 10];
        double p90 = sorted.empty() ? 0 : sorted[sorted.size() - 1 - sorted.size() / 10];
        std::printf("%-8s %9lld %11.3f %11.3f %8.3f %6.2f-%-6.2f %6.2f %7zu %s\n", r.what.c_str(),
                    static_cast<long long>(r.n), Median(r.op) * 1e3, Median(r.base) * 1e3,
                    ratio, p10, p90, r.goal, r.ratio.size(), ratio <= r.goal ? "ok" : "MISSED");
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
    static const char* const names[] = {"texnika.txt", "texnika.txt.prokat.tmp", "texnika.txt.lock",
                                        "baseline.txt", "baseline.tmp"};
    for (const char* name : names) unlink((dir + "/" + name).c_str());
    std::string locales = dir + "/locales";
    if (access(locales.c_str(), F_OK) == 0) {
        std::string rm = "rm -rf '" + locales + "'";
        if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "prokat_bench: %s left behind\n", locales.c_str());
    }
    if (rmdir(dir.c_str()) != 0) std::fprintf(stderr, "prokat_bench: %s left behind\n", dir.c_str());
}

}  // namespace

BENCHMARK(BM_Load)->ArgName("N")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Save)->ArgName("N")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Listing)->ArgName("N")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ListingKoi8)->ArgName("N")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Memory)->ArgName("N")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--load-peak") == 0) return LoadPeakChild();
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--read") == 0) {
        size_t size = 0;
        ReadHuge(argv[2], &size);
        if (argc == 4) {
            // The screen, through a buffer of the terminal layer's size.
            int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
            if (fd < 0) Die("open the screen");
            static char buf[kOutBuf];
            size_t n;
            while ((n = ReadAll(fd, buf, sizeof buf)) > 0) WriteAll(STDOUT_FILENO, buf, n);
            close(fd);
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--list") == 0) {
        if (!reference::Runs()) {
            errno = 0;
            Die("the reference needs a processor with SSSE3 and POPCNT");
        }
        size_t size = 0;
        Records records;
        records.items = reinterpret_cast<Texnika*>(ReadHuge(argv[2], &size));
        records.count = size / sizeof(Texnika);
        UseCharset("UTF-8");
        static char buf[kOutBuf + 4096];
        reference::Listing(records, reference::Make(kCountryList), STDOUT_FILENO, buf);
        return 0;
    }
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
