#pragma once
#include "quiet_too.h"
