// Russian words for what went wrong with a file or a folder, from its
// errno value, wherever they reach the operator: the system's own words
// come after them only where these have none.
#pragma once

#include <string>

// Why a file operation failed, from its errno, as the end of a sentence.
const char* Reason(int err);

// Whether Reason has words of its own for err.
bool HasReason(int err);

// Reason(err) as text, and, where it has no words of its own for err, the
// system's in brackets, so that the operator can report it.
std::string ReasonText(int err);
