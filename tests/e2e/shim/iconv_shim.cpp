// Put in front of the C library's iconv (LD_PRELOAD) for the character-set
// tests: counts the conversions the program runs, into the file that
// PROKAT_ICONV_CALLS names, and with PROKAT_NO_ICONV set lets the system
// open no conversion at all, as on a system without its conversion modules.
#include <dlfcn.h>
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

unsigned long calls = 0;

struct Report {
    ~Report() {
        const char* path = std::getenv("PROKAT_ICONV_CALLS");
        if (!path) return;
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%lu\n", calls);
            std::fclose(f);
        }
    }
} report;

}  // namespace

extern "C" iconv_t iconv_open(const char* to, const char* from) {
    if (std::getenv("PROKAT_NO_ICONV")) {
        errno = EINVAL;
        return reinterpret_cast<iconv_t>(-1);
    }
    using Open = iconv_t (*)(const char*, const char*);
    static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "iconv_open"));
    return real(to, from);
}

extern "C" size_t iconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft) {
    ++calls;
    using Iconv = size_t (*)(iconv_t, char**, size_t*, char**, size_t*);
    static Iconv real = reinterpret_cast<Iconv>(dlsym(RTLD_NEXT, "iconv"));
    return real(cd, in, inLeft, out, outLeft);
}
