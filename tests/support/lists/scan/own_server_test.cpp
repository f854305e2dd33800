#include "host/net/server.h"
