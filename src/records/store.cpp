// The one store the menu works through, set at start-up.
#include "records/store.h"

Store* store = nullptr;
