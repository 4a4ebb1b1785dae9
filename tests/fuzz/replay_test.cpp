// SPDX-License-Identifier: MIT
// Replays the checked-in inputs of the fuzzers, the seed corpus and every input that once
// broke an invariant, through the same checks the fuzzers run.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/key_reader_check.h"
#include "tests/fuzz/whole_run_check.h"

namespace {

namespace fs = std::filesystem;

using Check = std::string (*)(const std::uint8_t*, std::size_t);

// Collects the regular files in the corpus and regressions directories of this harness, skipping
// names that start with a dot and directories that do not exist; sorting keeps the reports in the
// same order on every run.
std::vector<fs::path> inputs_of(const std::string& harness)
{
    std::vector<fs::path> found;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(VELTRIK_FUZZ_DIR) / kind / harness;
        if (fs::is_directory(dir)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                    found.push_back(entry.path());
                }
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

void replay(const std::string& harness, Check check)
{
    const std::vector<fs::path> inputs = inputs_of(harness);
    // An empty set fails the test, so a harness with no inputs found cannot pass.
    EXPECT_FALSE(inputs.empty()) << "no inputs for " << harness;
    for (const fs::path& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // The check's message is what gets compared with empty, so a failure prints what broke
        // beside the path, and EXPECT goes on to the remaining inputs.
        EXPECT_EQ(check(bytes.data(), bytes.size()), "") << path;
    }
}

TEST(FuzzInputs, WholeRunsKeepTheirInvariants)
{
    replay("whole_run", fuzz::check_whole_run);
}

TEST(FuzzInputs, KeyReaderKeepsItsInvariants)
{
    replay("key_reader", fuzz::check_key_reader);
}

}  // namespace
