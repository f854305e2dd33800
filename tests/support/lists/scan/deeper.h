#pragma once
#include "support/server_fixture.h"
