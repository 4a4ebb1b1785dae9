// veltrik-demo: the updater's whole run against a device on the serial line given as the
// only argument (the simulator's pseudo-terminal), instead of the first /dev/ttyUSB<n>.
// Everything else is the product's run, unchanged.

#include <cstdio>

#include "flow/console.h"
#include "flow/run.h"
#include "link/driver_tty.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: veltrik-demo DEVICE-PATH\n");
        return 2;
    }
    use_bridge_device_path(argv[1]);
    console_open();
    const int status = run_update();
    console_close();
    return status;
}
