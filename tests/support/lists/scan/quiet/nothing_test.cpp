// A tree where nothing starts the server or a thread: the scan fails.
#include <vector>
