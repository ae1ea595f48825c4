// The system's side of loading libpq (libpq_load.h): where the shared
// library is found, how it is opened and its functions taken. One
// source a system implements it.
#pragma once

#include <string>

struct ClientLibrary;

// Finds and opens libpq. Null when it cannot be had: what says in
// Russian which library and where it was looked for, words why, in the
// system's own words.
ClientLibrary* OpenClientLibrary(std::string& what, std::string& words);

// The function called name in it; null, and words why, when it has none.
void (*ClientFunction(ClientLibrary* lib, const char* name, std::string& words))();

// The file it was loaded from, as the operator reads it.
std::string ClientLibraryFile(ClientLibrary* lib);

void CloseClientLibrary(ClientLibrary* lib);
