// SPDX-License-Identifier: MIT
// The end-to-end stage's first and last step, run by ctest around the cases:
//   veltrik_e2e_stage --clear DIR        empties the stage's record before the cases run
//   veltrik_e2e_stage DIR [--no-reruns]  shows every first failure's evidence and the closing
//                                        line, and fails when a case failed, when more than a
//                                        quarter of the cases ran again, or (--no-reruns) when
//                                        any did
// What it prints is also written to DIR/stage.txt, for ./dev to show.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/stage_record.h"

namespace {

std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--clear") {
        std::error_code error;
        std::filesystem::remove_all(args[1], error);
        std::filesystem::create_directories(args[1], error);
        return error ? 1 : 0;
    }
    if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--no-reruns")) {
        std::fprintf(stderr, "usage: veltrik_e2e_stage --clear DIR | veltrik_e2e_stage DIR [--no-reruns]\n");
        return 2;
    }
    const std::string& directory = args[0];
    const bool no_reruns = args.size() == 2;

    std::ostringstream report;
    std::vector<std::filesystem::path> evidence;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.path().extension() == ".first-failure") {
            evidence.push_back(entry.path());
        }
    }
    std::sort(evidence.begin(), evidence.end());
    for (const std::filesystem::path& kept : evidence) {
        report << "--- first failure of " << kept.stem().string() << " (evidence kept in " << kept.string()
               << ")\n"
               << file_text(kept / "messages.txt");
    }
    const StageTally tally = tally_stage(directory);
    report << "end-to-end stage: " << closing_line(tally) << "\n";
    bool passed = tally.failed == 0 && tally.passed + tally.failed + tally.skipped > 0;
    if (tally.passed + tally.failed + tally.skipped == 0) {
        report << "end-to-end stage FAILED: no case recorded how it ended\n";
    }
    if (too_unsteady(tally)) {
        report << "end-to-end stage FAILED: more than a quarter of the cases ran again after a stall; the "
                  "machine was too unsteady to judge the program\n";
        passed = false;
    }
    if (no_reruns && tally.ran_again > 0) {
        report << "end-to-end stage FAILED: a case ran again, where none may\n";
        passed = false;
    }
    std::fputs(report.str().c_str(), stdout);
    std::ofstream(directory + "/stage.txt") << report.str();
    return passed ? 0 : 1;
}
