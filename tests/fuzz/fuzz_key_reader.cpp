// SPDX-License-Identifier: MIT
// libFuzzer entry: terminal byte streams, cut into pieces and pauses, through the key decoder.

#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/key_reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string fault = fuzz::check_key_reader(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "key reader: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
