// Any bytes as typed input, read with ReadInt and ReadWord in an order
// taken from the first byte, until End. Each read must agree with a plain
// reading of the same bytes (words split at white space; an integer is an
// optional sign and decimal digits within 32 bits, and a bad one drops the
// rest of its line), and a word must fill its field without running past
// it: zero-terminated inside, zeros after, never empty.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "console/terminal.h"

namespace {

int typed = -1;
int screen = -1;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_read: %s\n", what);
    std::abort();
}

bool IsSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of a word that is a whole decimal integer within 32 bits.
Read Integer(const uint8_t* w, size_t len, int32_t& out) {
    size_t i = 0;
    bool neg = false;
    if (len > 0 && (w[0] == '+' || w[0] == '-')) neg = w[0] == '-', i = 1;
    if (i == len) return Read::Bad;
    int64_t v = 0;
    bool big = false;
    for (; i < len; ++i) {
        if (w[i] < '0' || w[i] > '9') return Read::Bad;
        if (!big) v = v * 10 + (w[i] - '0');
        big = big || v > int64_t{INT32_MAX} + 1;
    }
    if (neg) v = -v;
    if (big || v < INT32_MIN || v > INT32_MAX) return Read::OutOfRange;
    out = static_cast<int32_t>(v);
    return Read::Ok;
}

// The capacities of the record's text fields.
const size_t kCaps[] = {30, 15, 25, 15};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseCharset("UTF-8");
    typed = memfd_create("typed", MFD_CLOEXEC);
    screen = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Check(typed >= 0 && screen >= 0, "cannot open the input or the screen");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned order = data[0];
    const uint8_t* in = data + 1;
    const size_t n = size - 1;

    Check(ftruncate(typed, 0) == 0, "cannot empty the input");
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(typed, in + done, n - done, static_cast<off_t>(done));
        Check(w > 0, "cannot write the input");
        done += static_cast<size_t>(w);
    }
    Check(lseek(typed, 0, SEEK_SET) == 0, "cannot rewind the input");
    Attach(typed, screen);

    size_t pos = 0;  // where the plain reading stands
    for (unsigned step = 0;; ++step) {
        size_t start = pos;
        while (start < n && IsSpace(in[start])) ++start;
        size_t end = start;
        while (end < n && !IsSpace(in[end])) ++end;
        size_t len = end - start;
        size_t next = end < n ? end + 1 : n;  // the white space after a word is read too

        if ((order >> (step % 8)) & 1) {
            size_t cap = kCaps[step % 4];
            // Exactly cap bytes, so that AddressSanitizer sees any write past the field.
            std::unique_ptr<char[]> field(new char[cap]);
            std::memset(field.get(), 0x55, cap);
            Read r = ReadWord(field.get(), cap);
            if (len == 0) {
                Check(r == Read::End, "ReadWord did not see the end of input");
                break;
            }
            Check(r == Read::Ok, "ReadWord failed on a word");
            const char* zero = static_cast<const char*>(std::memchr(field.get(), 0, cap));
            Check(zero != nullptr, "a field is not zero-terminated inside its capacity");
            Check(zero != field.get(), "a typed word was stored empty");
            for (const char* p = zero; p < field.get() + cap; ++p)
                Check(*p == 0, "bytes after a field's end are not zeroed");

            bool ascii = std::all_of(in + start, in + end, [](uint8_t c) { return c > 0 && c < 0x80; });
            if (ascii) {
                size_t keep = std::min(len, cap - 1);
                Check(static_cast<size_t>(zero - field.get()) == keep &&
                          std::memcmp(field.get(), in + start, keep) == 0,
                      "an ASCII word was not stored as typed");
            }
            pos = next;
        } else {
            int32_t v = 0;
            Read r = ReadInt(v);
            if (len == 0) {
                Check(r == Read::End, "ReadInt did not see the end of input");
                break;
            }
            int32_t want = 0;
            Read kind = Integer(in + start, len, want);
            if (kind == Read::Ok) {
                Check(r == Read::Ok, "ReadInt refused an integer");
                Check(v == want, "ReadInt read the wrong value");
                pos = next;
            } else {
                Check(r == kind, kind == Read::Bad ? "ReadInt took a word that is not an integer"
                                                   : "ReadInt took a number beyond 32 bits");
                // The rest of the line goes, its line feed included.
                pos = end;
                while (pos < n && in[pos] != '\n') ++pos;
                if (pos < n) ++pos;
            }
        }
    }
    return 0;
}
