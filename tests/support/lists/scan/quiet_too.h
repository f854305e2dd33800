#pragma once
#include "quiet.h"
