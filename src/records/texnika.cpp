#include "records/texnika.h"

std::vector<Texnika> lst;
Texnika txn;
