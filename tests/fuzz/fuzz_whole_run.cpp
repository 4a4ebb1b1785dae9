// SPDX-License-Identifier: MIT
// libFuzzer entry: one whole run of the updater per input, against a hostile device, a
// misbehaving driver, stray keys and damaged update files.

#include <cstdio>
#include <cstdlib>

#include "tests/fakes/fakes.h"
#include "tests/fuzz/scenario.h"
#include "tests/fuzz/whole_run_check.h"

namespace {
bool show_runs = false;  // VELTRIK_FUZZ_SHOW: to see what an input does
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::whole_transfers_at_capacity = false;
    show_runs = std::getenv("VELTRIK_FUZZ_SHOW") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string fault = fuzz::check_whole_run(data, size);
    if (show_runs) {
        std::fprintf(stderr, "console: %s\nsimulated ms: %llu, driver calls: %zu\n", fake::console_text().c_str(),
                     static_cast<unsigned long long>(fake::elapsed()), fake::calls().size());
    }
    if (!fault.empty()) {
        std::fprintf(stderr, "whole run: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
