// The POSIX side of loading libpq: the system's shared library, by the
// name its package installs it under, found as the dynamic linker finds
// any library.
#include "records/libpq_library.h"

#include "records/libpq_load.h"

#include <dlfcn.h>
#include <link.h>

#include <string>

namespace {

const char kLibrary[] = "libpq.so.5";

std::string Words() {
    const char* e = dlerror();
    return e ? e : "";
}

}  // namespace

struct ClientLibrary;

ClientLibrary* OpenClientLibrary(std::string& what, std::string& words) {
    // Its functions taken at once, and its names kept to itself.
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        what = std::string("Не удалось загрузить библиотеку ") + kLibrary +
               ", нужную для работы с базой данных (установите пакет libpq5)";
        words = Words();
    }
    return static_cast<ClientLibrary*>(lib);
}

void (*ClientFunction(ClientLibrary* lib, const char* name, std::string& words))() {
    dlerror();
    void* at = dlsym(lib, name);
    if (!at) words = Words();
    return reinterpret_cast<void (*)()>(at);
}

std::string ClientLibraryFile(ClientLibrary* lib) {
    link_map* map = nullptr;
    if (dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) return kLibrary;
    return map->l_name;
}

void CloseClientLibrary(ClientLibrary* lib) { dlclose(lib); }

// libpq translates its messages into the locale's language and character
// set, and the connection string is in the terminal's.
const bool kClientUtf8 = false;
