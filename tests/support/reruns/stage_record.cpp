// SPDX-License-Identifier: MIT
#include "tests/support/reruns/stage_record.h"

#include <filesystem>
#include <fstream>

namespace {

// A copy of the tree at from, its directories, files and symbolic links; sockets and pipes
// that a run left there are passed over.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to)
{
    namespace fs = std::filesystem;
    // The copy is best effort: an entry that fails to copy is skipped and the rest go on.
    std::error_code ignored;
    fs::create_directories(to, ignored);
    for (auto entry = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ignored);
         entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
        // Each entry keeps its path relative to from, placed under to.
        const fs::path target = to / fs::relative(entry->path(), from, ignored);
        // Links are checked first, because is_directory follows links; this way a link is copied
        // as a link and not by copying its target.
        if (entry->is_symlink(ignored)) {
            fs::copy_symlink(entry->path(), target, ignored);
        } else if (entry->is_directory(ignored)) {
            fs::create_directories(target, ignored);
        } else if (entry->is_regular_file(ignored)) {
            // Entries that are neither links, directories nor regular files are skipped.
            fs::copy_file(entry->path(), target, fs::copy_options::overwrite_existing, ignored);
        }
    }
}

}  // namespace

// Overwrites any earlier result for the case. The line is the word, then " ran-again" for a rerun,
// then a newline. Returns false when the stream failed.
bool record_case(const std::string& directory, const std::string& name, CaseResult result, bool ran_again)
{
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    std::ofstream out(directory + "/" + name + ".result");
    // Every result other than passed and failed is written as "skipped".
    const char* word = result == CaseResult::passed ? "passed" : result == CaseResult::failed ? "failed" : "skipped";
    out << word << (ran_again ? " ran-again" : "") << "\n";
    return static_cast<bool>(out.flush());
}

std::string evidence_directory(const std::string& directory, const std::string& name)
{
    return directory + "/" + name + ".first-failure";
}

void keep_first_failure(const std::string& directory, const std::string& name, const std::string& scratch,
                        const std::vector<RunFailure>& failures, const RerunDecision& decision,
                        const std::vector<Stall>& stalls)
{
    const std::string kept = evidence_directory(directory, name);
    std::error_code ignored;
    // The old evidence is removed first, so what is kept comes from this run alone.
    std::filesystem::remove_all(kept, ignored);
    copy_tree(scratch, kept + "/scratch");
    std::ofstream out(kept + "/messages.txt");
    for (const RunFailure& failure : failures) {
        // A failure with no place is written without the "where: " prefix.
        out << (failure.where.empty() ? "" : failure.where + ": ") << failure.message << "\n";
    }
    out << (decision.run_again ? "run again: " : "counted: ") << decision.reason << "\n";
    // The wire log's times (CLOCK_MONOTONIC) place them.
    std::size_t short_ones = 0;
    // Stalls whose ms() is 20 or more are listed one by one; shorter ones are only counted. For
    // example, stalls of 5 and 30 ms give one entry and "; 1 shorter".
    out << "stalls of 20 ms or more (processor or line, from ns, ms):";
    for (const Stall& stall : stalls) {
        if (stall.ms() < 20) {
            ++short_ones;
            continue;
        }
        // from_ns is written as the raw value so it can be matched against the wire log's times.
        out << " (" << where_text(stall.processor) << ", " << stall.from_ns << ", " << stall.ms() << ")";
    }
    out << "; " << short_ones << " shorter\n";
}

StageTally tally_stage(const std::string& directory)
{
    StageTally tally;
    std::error_code error;
    // When the directory is missing, the error is set, the iteration yields nothing, and the tally
    // stays zero.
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
        // ran_again is counted on top of passed or failed, not instead of them.
        if (again == "ran-again") {
            ++tally.ran_again;
        }
    }
    return tally;
}
