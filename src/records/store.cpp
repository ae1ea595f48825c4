#include "records/store.h"

Store* store = nullptr;
