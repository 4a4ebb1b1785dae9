// Whole runs, from the banner to the exit status, against the simulated bridge and a
// bootloader model, in simulated time.

#include <gtest/gtest.h>

#include "tests/support/rig.h"
#include "tests/support/update_files.h"

namespace {

TEST(WholeRun, CompleteUpdateSucceeds)
{
    Rig rig;
    const auto payload = sample_payload(1500);
    write_update_file(make_update_file(payload, 2, 1));
    sim::press_key(0, 'y');
    sim::press_key(60'000, ' ');
    EXPECT_EQ(rig.run(), 1);
    EXPECT_EQ(sim::console_text(),
              "Update program start. \nConnection OK. \n" + versions_text("1.4", "2.1", "Old main firmware version: 2.0\n") +
                  "Y \nErase OK.\n\rLoad: 0 %\rLoad: 34 %\rLoad: 68 %\nFirmWare update OK.\nPress any key to exit.");
    EXPECT_EQ(rig.record().blocks_accepted, 3u);
}

}  // namespace
