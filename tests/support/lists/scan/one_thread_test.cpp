// Starts nothing: no marker, a marker only in a comment, headers that
// include each other.
// #include <thread>
#include <vector>

#include "quiet.h"
#include "support/temp_db.h"
