#pragma once
#include <string>

#include "deeper.h"
