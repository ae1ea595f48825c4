// Russian words for what went wrong with a file, for the operator.
#pragma once

#include "records/reasons.h"
#include "records/store.h"

// Writes Reason(err) and, when it has no words of its own for err, the
// system's own text of it in brackets, so that the operator can report it.
void TellReason(int err);

// Writes why: its errno value as TellReason does, else its text.
void Tell(const Why& why);
