// SPDX-License-Identifier: MIT
#pragma once

// One wine program kept running from the first session under wine to the end of this
// process, so that every session meets one wine server that is up and stays up.
//
// Wine's server for a prefix ends as soon as no program of the prefix runs (Debian's
// wineserver wrapper starts it with -p0), and wine's services (the service manager, the
// device drivers, the RPC service) go down with it. A session started right after the last
// one ended, as each does, met a server on its way down: refused or left without services
// while it shut down, or kept waiting until a new server and new services were up, several
// seconds each time and more under load.
//
// The program kept is cmd.exe, reading commands from a pipe: it ends when the pipe ends, as
// it does when this process ends, however it ends, and the server ends after it. Its output
// goes nowhere, and so does the output of the server it starts, which is the server's own:
// the server writes a dump of all its objects there each time a terminal it has opened hangs
// up (each session's, at its end), megabytes that would stop it, and every session with it,
// on a pipe that nobody empties. Wine's words about a session go to that session's terminal.

#include <string>

// Starts the program once, with VELTRIK_WINE in WINEPREFIX, and waits until it answers;
// true when it runs. Otherwise false, with what went wrong and wine's words in error.
bool keep_wine_server_running(std::string& error);
