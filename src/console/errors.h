// Russian words for what went wrong with a file, for the operator.
#pragma once

// Why a file operation failed, from its errno, as the end of a sentence.
const char* Reason(int err);
