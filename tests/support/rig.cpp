// SPDX-License-Identifier: MIT
#include "tests/support/rig.h"

#include "flow/run.h"

Rig::Rig()
{
    // Each Rig starts the fakes afresh, so what an earlier run left in them does not carry into
    // this one.
    fake::reset();
}

int Rig::run()
{
    // The model is built here rather than in the constructor, so it is given `device` as the test
    // set it after constructing the Rig.
    model = std::make_unique<BootloaderModel>(device,
                                              [](const std::uint8_t* bytes, std::size_t count, std::uint32_t delay) {
                                                  // Each reply the model makes is handed to the fake
                                                  // bridge to arrive `delay` after the fake clock's
                                                  // current elapsed time.
                                                  fake::deliver(bytes, count, fake::elapsed() + delay);
                                              });
    // Bytes the updater sends reach the model; this is hooked up before run_update so that its
    // first byte already finds a model.
    fake::set_device([this](const std::uint8_t* bytes, std::size_t count) { model->receive(bytes, count); });
    return run_update();
}

std::string versions_text(const std::string& bootloader, const std::string& fresh, const std::string& installed_rows)
{
    return "Bootloader firmware version: " + bootloader + "\nNew main firmware version: " + fresh + "\n" +
           installed_rows + "Do you want to continue (Y or N)? ";
}
