// Any bytes as the file of kept changes. Reading it must take only the
// changes that are whole (every change it takes, written again and read
// back, is the same), name the rest, and keep the file aside byte for
// byte where it is not whole; nothing it holds may crash the reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/pending.h"

namespace {

// The private folder made once at start; every input's files live in it, and RemoveFolder clears
// it at exit.
std::string folder;

// Aborting makes the fuzzer keep the input as a crash, with the message naming the rule that
// broke.
void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_pending: %s\n", what);
    std::abort();
}

// Short writes are looped over until all bytes are down; any failure aborts rather than leaving a
// partial file to be read.
void Write(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0, "cannot create the file");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        Check(n > 0, "cannot write the file");
        done += static_cast<size_t>(n);
    }
    Check(close(fd) == 0, "cannot close the file");
}

// Reading stops at end of file or at the first error, returning what was read by then.
std::string Read(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "cannot open the file");
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

// listed is compared only when hasListed is set, so two changes without one match whatever their
// listed bytes hold.
bool Same(const Pending& a, const Pending& b) {
    return std::memcmp(a.id, b.id, 16) == 0 && a.kind == b.kind && a.record == b.record && a.count == b.count &&
           std::memcmp(&a.fields, &b.fields, sizeof a.fields) == 0 && a.hasListed == b.hasListed &&
           (!a.hasListed || std::memcmp(&a.listed, &b.listed, sizeof a.listed) == 0);
}

bool SameList(const std::vector<Pending>& a, const std::vector<Pending>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!Same(a[i], b[i])) return false;
    return true;
}

// rmdir fails on a folder that still holds anything, so each name a run may leave is unlinked
// first.
void RemoveFolder() {
    for (const char* name : {"/pending-x", "/pending-x.damaged-1", "/pending-x.tmp"})
        unlink((folder + name).c_str());
    rmdir(folder.c_str());
}

}  // namespace

// /dev/shm is tried before /tmp; with neither, the fuzzer stops at once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char shm[] = "/dev/shm/prokat-fuzz-XXXXXX";
    char tmp[] = "/tmp/prokat-fuzz-XXXXXX";
    const char* made = mkdtemp(shm);
    if (!made) made = mkdtemp(tmp);
    Check(made != nullptr, "cannot make a folder");
    folder = made;
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = folder + "/pending-x";
    const std::string aside = path + ".damaged-1";
    // An aside left by an earlier input is removed, so the comparison below reads this input's
    // copy.
    unlink(aside.c_str());
    Write(path, data, size);
    std::vector<Pending> taken;
    Damage d;
    // A file that exists must read as 0 even when damaged; the damage is reported through d
    // instead.
    Check(LoadPending(path, taken, &d) == 0, "a file that is there was not read");
    Check(taken.size() <= kMostKept, "more changes taken than a file may hold");
    // When the total is known, each counted change is either taken or named.
    if (!d.unknown && !d.tooLarge)
        Check(taken.size() + d.entries.size() == d.total, "a change neither taken nor named");
    // Named entries must rise strictly and stay within total: {2, 5} with total 5 passes, {5, 5}
    // does not.
    for (size_t i = 1; i < d.entries.size(); ++i)
        Check(d.entries[i - 1] < d.entries[i] && d.entries[i] <= d.total, "the changes named are not in order");

    if (d.Any()) {
        std::string kept;
        Check(SetAside(path, d, taken, kept) == 0 && kept == aside, "the damaged file was not kept aside");
        Check(Read(aside) == std::string(reinterpret_cast<const char*>(data), size),
              "the file kept aside is not the file as it was");
    } else {
        Check(SavePending(path, taken) == 0, "the changes taken could not be written again");
    }
    // What is in place now is whole, and holds exactly the changes taken.
    std::vector<Pending> again;
    Damage whole;
    // Either branch must leave a file at path that reads back with no damage.
    Check(LoadPending(path, again, &whole) == 0 && !whole.Any(), "the file written is not whole");
    Check(SameList(taken, again), "a change taken was not written back as it was");
    return 0;
}
