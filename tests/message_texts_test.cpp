// SPDX-License-Identifier: MIT
// The operator's documents against the program: every message that the manual page and the
// Windows README.txt list is a text the updater prints, every text it prints is listed in
// both, and the exit status each document gives a message is the one the program ends with.
// The program's texts are the literals its sources pass to print_text; the exit statuses come
// from running its endings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flow/endings.h"
#include "link/device_link.h"
#include "tests/fakes/fakes.h"

namespace {

const std::filesystem::path source_dir = VELTRIK_SOURCE_DIR;

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// A message as the documents name it: without the line breaks around it and the blanks after
// it, a number shown as "n" and a version row without its version.
std::string message_of(std::string text)
{
    text = std::regex_replace(text, std::regex("%d"), "n");
    text = std::regex_replace(text, std::regex(" x\\.y$"), "");
    const auto first = text.find_first_not_of('\n');
    const auto last = text.find_last_not_of("\n ");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The texts the product passes to print_text, as messages. The echoed answers ("Y \n") and the
// pieces of a version number ("%d.") are parts of other rows, not messages of their own.
std::set<std::string> program_messages()
{
    const std::regex call(R"re(print_text\(\s*"((?:[^"\\]|\\.)*)")re");
    std::set<std::string> messages;
    for (const char* folder : {"flow", "image", "link", "protocol"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source_dir / folder)) {
            if (entry.path().extension() != ".cpp") {
                continue;
            }
            const std::string source = read_text(entry.path());
            for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
                std::string literal = (*it)[1];
                literal = std::regex_replace(literal, std::regex(R"(\\n)"), "\n");
                literal = std::regex_replace(literal, std::regex(R"(\\(["\\]))"), "$1");
                const std::string message = message_of(literal);
                if (message.size() > 2) {
                    messages.insert(message);
                }
            }
        }
    }
    return messages;
}

// The exit status of each ending, by the messages it prints.
std::map<std::string, std::set<int>> statuses_by_message()
{
    std::map<std::string, std::set<int>> statuses;
    using Ending = int (*)();
    const Ending endings[] = {file_missing_ending, file_damaged_ending,     declined_ending,
                              aborted_ending,      exchange_failure_ending, success_ending};
    for (const Ending ending : endings) {
        fake::reset();
        reset_device_link();
        fake::press_key(0, ' ');
        const int status = ending();
        for (const std::string& line : lines_of(fake::console_text())) {
            statuses[message_of(line)].insert(status);
        }
    }
    return statuses;
}

// What a document says: the messages it lists, the exit status it gives some of them, and the
// messages it names under each exit status.
struct Document {
    std::string name;
    std::vector<std::string> messages;
    std::map<std::string, int> status_of_message;
    std::map<int, std::vector<std::string>> messages_of_status;
};

std::vector<std::string> quoted_in(const std::string& text, const std::regex& quote)
{
    std::vector<std::string> quoted;
    for (std::sregex_iterator it(text.begin(), text.end(), quote), end; it != end; ++it) {
        quoted.push_back(message_of((*it)[1]));
    }
    return quoted;
}

// README.txt: a message stands at the start of a line of the "Messages" section, its
// explanation indented below it; an exit status is an indented number in the "Exit status"
// section, with the messages it ends with in double quotes.
Document windows_readme(const std::filesystem::path& path)
{
    Document document{path.filename().string(), {}, {}, {}};
    const std::vector<std::string> lines = lines_of(read_text(path));
    const std::regex status_row(R"(^    (\d)   (.*)$)");
    const std::regex quote(R"re("([^"]+)")re");
    std::string section;
    int status = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (i + 1 < lines.size() && !line.empty() && lines[i + 1].find_first_not_of('-') == std::string::npos &&
            !lines[i + 1].empty()) {
            section = line;
            ++i;
            continue;
        }
        std::smatch match;
        if (section == "Messages" && !line.empty() && line[0] != ' ') {
            document.messages.push_back(message_of(line));
        } else if (section == "Exit status" && std::regex_match(line, match, status_row)) {
            status = std::stoi(match[1]);
            std::vector<std::string>& messages = document.messages_of_status[status];
            for (const std::string& message : quoted_in(match[2], quote)) {
                messages.push_back(message);
            }
        } else if (section == "Exit status" && status >= 0 && line.rfind("        ", 0) == 0) {
            for (const std::string& message : quoted_in(line, quote)) {
                document.messages_of_status[status].push_back(message);
            }
        } else {
            status = -1;
        }
    }
    return document;
}

// The text of a roff font request such as .B or .BI: its arguments, quoted or single words,
// joined as the fonts alternate, without blanks between them.
std::string roff_words(const std::string& request)
{
    const std::regex argument(R"re("([^"]*)"|(\S+))re");
    std::string words;
    const std::string arguments = request.substr(request.find(' ') + 1);
    for (std::sregex_iterator it(arguments.begin(), arguments.end(), argument), end; it != end; ++it) {
        words += (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    }
    return words;
}

// The manual page: each message is the tag of a .TP paragraph of MESSAGES, and its paragraph
// may give the exit status it ends with; each exit status is a .TP tag of EXIT STATUS, its
// paragraph quoting the messages it ends with as \(lq\fB...\fR\(rq.
Document manual_page(const std::filesystem::path& path)
{
    Document document{path.filename().string(), {}, {}, {}};
    const std::vector<std::string> lines = lines_of(read_text(path));
    const std::regex quote(R"(\\\(lq\\fB(.*?)\\fR\\\(rq)");
    const std::regex status_sentence(R"(exit status (\d))");
    std::string section;
    std::string tag;
    std::string paragraph;
    const auto close_paragraph = [&] {
        if (tag.empty()) {
            return;
        }
        std::smatch match;
        if (section == "MESSAGES") {
            document.messages.push_back(tag);
            if (std::regex_search(paragraph, match, status_sentence)) {
                document.status_of_message[tag] = std::stoi(match[1]);
            }
        } else if (section == "EXIT STATUS") {
            const std::string unescaped = std::regex_replace(paragraph, std::regex(R"(\\ )"), " ");
            std::vector<std::string>& messages = document.messages_of_status[std::stoi(tag)];
            for (const std::string& message : quoted_in(unescaped, quote)) {
                messages.push_back(message);
            }
        }
        tag.clear();
        paragraph.clear();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind(".SH ", 0) == 0) {
            close_paragraph();
            section = std::regex_replace(line.substr(4), std::regex("\""), "");
        } else if (line == ".TP" && i + 1 < lines.size()) {
            close_paragraph();
            tag = message_of(roff_words(lines[++i]));
        } else if (line.rfind(".PP", 0) == 0) {
            close_paragraph();
        } else if (!tag.empty()) {
            paragraph += line + "\n";
        }
    }
    close_paragraph();
    return document;
}

TEST(MessageTexts, TheManualPageAndTheWindowsReadmeListTheProgramsMessagesAndExitStatuses)
{
    const std::set<std::string> program = program_messages();
    ASSERT_TRUE(program.contains("Update program start.")) << "no print_text literal found under " << source_dir;
    const std::map<std::string, std::set<int>> statuses = statuses_by_message();
    std::set<int> program_statuses;
    for (const auto& [message, of_message] : statuses) {
        program_statuses.insert(of_message.begin(), of_message.end());
    }

    for (const Document& document : {manual_page(source_dir / "packaging/man/veltrik-update.1.in"),
                                     windows_readme(source_dir / "packaging/windows/README.txt")}) {
        SCOPED_TRACE(document.name);
        const std::set<std::string> listed(document.messages.begin(), document.messages.end());
        for (const std::string& message : document.messages) {
            EXPECT_TRUE(program.contains(message)) << "listed, but the program never prints \"" << message << "\"";
        }
        for (const std::string& message : program) {
            EXPECT_TRUE(listed.contains(message)) << "the program prints \"" << message << "\", but it is not listed";
        }

        // Every status a document gives a message is the one of each ending that prints it.
        const auto expect_status = [&statuses](const std::string& message, int status) {
            const auto found = statuses.find(message);
            if (found == statuses.end()) {
                ADD_FAILURE() << "exit status " << status << " given to \"" << message << "\", which no ending prints";
            } else {
                EXPECT_EQ(found->second, std::set<int>{status}) << "the exit status after \"" << message << "\"";
            }
        };
        for (const auto& [message, status] : document.status_of_message) {
            expect_status(message, status);
        }
        std::set<int> documented_statuses;
        for (const auto& [status, messages] : document.messages_of_status) {
            documented_statuses.insert(status);
            for (const std::string& message : messages) {
                expect_status(message, status);
            }
        }
        EXPECT_EQ(documented_statuses, program_statuses) << "the exit statuses described";
    }
}

}  // namespace
