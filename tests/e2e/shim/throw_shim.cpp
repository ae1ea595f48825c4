// Put in front of the C library's read (LD_PRELOAD) for the terminal
// tests: a read that brings Ctrl+] (0x1d) throws std::bad_alloc into the
// program, as memory that could not be had would, so that the test sees
// what an exception nothing catches leaves of the terminal.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <new>

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    using Read = ssize_t (*)(int, void*, size_t);
    static Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    ssize_t got = real(fd, buf, n);
    if (got > 0 && std::memchr(buf, 0x1d, static_cast<size_t>(got))) throw std::bad_alloc();
    return got;
}
