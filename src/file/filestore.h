// The inventory of one counter: lst, saved whole to the data file after
// every change (datafile.h), and put back as the file holds it when a
// save fails.
#pragma once

#include "records/store.h"

Store* FileStore();
