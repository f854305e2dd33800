// Starts the server through a fixture that includes it two levels down.
#include "fixture.h"
