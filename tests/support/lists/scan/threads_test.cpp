#include <gtest/gtest.h>

#include <thread>
