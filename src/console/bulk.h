// The screens of --import and --export: progress on a terminal, then
// what was done or why not.
#pragma once

#include <string>

// Each moves the records (see server/transfer.h) and says how it went;
// the exit status: 0 when done, 1 when not.
int ImportFile(const std::string& path);
int ExportFile(const std::string& path, bool force);
