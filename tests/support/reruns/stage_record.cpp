// SPDX-License-Identifier: MIT
#include "tests/support/reruns/stage_record.h"

#include <filesystem>
#include <fstream>

bool record_case(const std::string& directory, const std::string& name, CaseResult result, bool ran_again)
{
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    std::ofstream out(directory + "/" + name + ".result");
    const char* word = result == CaseResult::passed ? "passed" : result == CaseResult::failed ? "failed" : "skipped";
    out << word << (ran_again ? " ran-again" : "") << "\n";
    return static_cast<bool>(out.flush());
}

std::string evidence_directory(const std::string& directory, const std::string& name)
{
    return directory + "/" + name + ".first-failure";
}

StageTally tally_stage(const std::string& directory)
{
    StageTally tally;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.path().extension() != ".result") {
            continue;
        }
        std::ifstream in(entry.path());
        std::string word;
        std::string again;
        in >> word >> again;
        if (word == "passed") {
            ++tally.passed;
        } else if (word == "skipped") {
            ++tally.skipped;
        } else {
            ++tally.failed;  // a case that could not say how it ended failed
        }
        if (again == "ran-again") {
            ++tally.ran_again;
        }
    }
    return tally;
}
