// Any bytes as the data file. Load must take every whole record unchanged
// and ignore a trailing piece, Save must write those records back byte
// for byte, and listing them must put no control byte on the screen.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/listing.h"
#include "console/terminal.h"
#include "file/datafile.h"
#include "records/texnika.h"
#include "fuzz_files.h"

namespace {

std::string folder;
int home = -1;  // the fuzzer's own working folder, where its paths are relative to
int screen = -1;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_load: %s\n", what);
    if (fchdir(home) != 0) std::perror("fuzz_load: back to the working folder");
    std::abort();
}

// Well-formed UTF-8 with no control byte but the line feed and the form
// feed that starts a screen.
bool CleanScreen(const std::string& out) {
    size_t i = 0;
    while (i < out.size()) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (len == 0 || i + len > out.size()) return false;
        if (len == 1 && (c < 0x20 || c == 0x7F) && c != '\n' && c != '\f') return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(out[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

size_t Occurrences(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void RemoveFolder() {
    unlink((folder + "/" + kDataFile).c_str());
    rmdir(folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The data file name is relative: each input is worked on in a private
    // folder, in memory where there is one, so that the fsync of every
    // save costs nothing.
    folder = MakeFolder();
    Check(!folder.empty(), "cannot make a folder");
    home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(home >= 0, "cannot open the working folder");
    std::atexit(RemoveFolder);

    UseCharset("UTF-8");
    screen = memfd_create("screen", MFD_CLOEXEC);
    int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Check(screen >= 0 && none >= 0, "cannot open the screen");
    Attach(none, screen);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(chdir(folder.c_str()) == 0, "cannot enter the folder");
    Check(WriteWhole(kDataFile, data, size, 0666), "cannot write the data file");
    lst.Clear();
    int err = -1;
    Check(Load(err) == Loaded::Whole && err == 0, "Load failed on a readable file");
    size_t whole = size / sizeof(Texnika);
    Check(lst.size() == whole, "Load did not take every whole record");
    Check(whole == 0 || std::memcmp(lst.data(), data, whole * sizeof(Texnika)) == 0,
          "Load changed a record");

    Check(ftruncate(screen, 0) == 0 && lseek(screen, 0, SEEK_SET) == 0, "cannot empty the screen");
    Listing(kCountryList);
    Flush();
    std::string out;
    Check(ReadWhole(screen, out), "cannot read the screen back");
    Check(CleanScreen(out), "the listing wrote a control byte or broken UTF-8");
    // Each record's first line; a field cannot hold the line feed.
    Check(Occurrences(out, "\nНаименование техники: ") == whole, "the listing lost a record");

    Check(Save() == 0, "Save failed");
    std::string saved;
    Check(ReadWhole(kDataFile, saved), "cannot read the saved file");
    Check(saved.size() == whole * sizeof(Texnika) && std::memcmp(saved.data(), data, saved.size()) == 0,
          "Save did not write back exactly the whole records");
    Check(fchdir(home) == 0, "cannot go back to the working folder");
    return 0;
}
