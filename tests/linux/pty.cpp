#include "tests/linux/pty.h"
