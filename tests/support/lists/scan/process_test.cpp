#include "support/termgate_process.h"
