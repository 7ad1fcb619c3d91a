/*
 * Compares the shell completion files and the manual page with what the built program prints as
 * its help. commandsOfTheProgram runs the program once for the list of commands and once more for
 * each command, and parses the text into options and values. The test then cuts each command's
 * section out of each completion file and looks for those words in it. The help is the reference:
 * words are taken from it and looked for in the files, not the other way round.
 */
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/Process.h"

namespace welmo {
namespace {

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";
const std::string LINUX = std::string(WELMO_SOURCE_DIR) + "/packaging/linux";

std::string help(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.args = args;
    const auto result = test::runProcess(CLI, options);
    // EXPECT, because ASSERT can only be used in a function that returns void. After a failure the
    // output is still returned and parsed.
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    return result.out;
}

// What the program's help shows of one command: its options and the values an option takes
// where the help lists them ("{aac->1,ac3->0}" or "none|box").
struct Command {
    // Holds each spelling of an option, short and long, while the values are keyed by the last
    // spelling listed, such as "--output" of "-o,--output".
    std::set<std::string> options;
    std::map<std::string, std::set<std::string>> values;
};

std::map<std::string, Command> commandsOfTheProgram() {
    std::map<std::string, Command> commands;
    std::istringstream top(help({"--help"}));
    bool listing = false;
    for (std::string line; std::getline(top, line);) {
        // Lines above this heading are skipped, so indented text there is not taken for a command.
        // Below it, naming a command in the map is enough to create its empty entry.
        if (line == "Subcommands:") listing = true;
        std::smatch m;
        if (listing && std::regex_match(line, m, std::regex(R"(  ([a-z]+) .*)"))) commands[m[1]];
    }
    // Splits "  -o,--output TEXT" into the names "-o,--output" and the rest " TEXT". Lines that do
    // not start with an option, such as wrapped descriptions, do not match.
    const std::regex optionLine(R"(^ +((?:-[a-z],)?--?[a-z][a-z-]*)(.*))");
    for (auto& [name, command] : commands) {
        std::istringstream text(help({name, "--help"}));
        for (std::string line; std::getline(text, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, optionLine)) continue;
            std::string names = m[1];
            std::string longest;
            // With "-o,--output" the first round takes "-o" and moves to 3, the second finds no
            // comma, takes "--output" and ends the loop. The last spelling stays in `longest` as
            // the key for the values.
            for (std::size_t at = 0; at != std::string::npos;) {
                const std::size_t comma = names.find(',', at);
                longest = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                command.options.insert(longest);
                at = comma == std::string::npos ? comma : comma + 1;
            }
            const std::string rest = m[2];
            // The first word after the names: " none|box Frame" is cut at the space at 9 and then
            // loses its leading one, giving "none|box". An empty rest must not be cut from 1, as
            // substr throws for a start past the end.
            const std::string type = rest.substr(0, rest.find(' ', 1)).substr(rest.empty() ? 0 : 1);
            std::smatch choices;
            std::set<std::string> values;
            // Braces are looked for in the whole rest and come first; the bar counts only in the
            // type word, so one in a description is not read as a list. An item without "->" is
            // kept whole.
            if (std::regex_search(rest, choices, std::regex(R"(\{([^}]*)\})"))) {
                std::istringstream list(choices[1].str());
                for (std::string item; std::getline(list, item, ',');) values.insert(item.substr(0, item.find("->")));
            } else if (type.find('|') != std::string::npos) {
                std::istringstream list(type);
                for (std::string item; std::getline(list, item, '|');) values.insert(item);
            }
            if (!values.empty()) command.values[longest] = values;
        }
    }
    return commands;
}

// The part of a completion file that completes one command.
using Section = std::string (*)(const std::string& file, const std::string& command);

// Gives an empty string if the command has no arm, which the test reports as a failure. The match
// stops at the first ";;", so a case statement nested in an arm would cut the section short.
std::string caseArm(const std::string& file, const std::string& command) {
    // From "command)" to its ";;", in a case statement (bash and zsh).
    const std::regex arm("\\n\\s+" + command + "\\)([\\s\\S]*?);;");
    std::smatch m;
    return std::regex_search(file, m, arm) ? m[1].str() : std::string();
}

std::string fishLines(const std::string& file, const std::string& command) {
    std::string lines;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) {
        // The condition may list several commands, and a line counts for each of them. The word
        // boundaries keep "cast" from matching inside a longer name.
        if (std::regex_search(line, std::regex("__fish_seen_subcommand_from [a-z ]*\\b" + command + "\\b"))) {
            // "-s o -l output" as "-o --output", to compare with the help.
            line = std::regex_replace(line, std::regex(" -l ([a-z-]+)"), " --$1 ");
            line = std::regex_replace(line, std::regex(" -s ([a-z])\\b"), " -$1 ");
            lines += line + "\n";
        }
    }
    return lines;
}

// Finds whole words, with the hyphen counted as part of a word: "-o" is not found in "--output",
// nor "--subtitle" in "--subtitle-font". A plain \b would accept both.
bool mentions(const std::string& text, const std::string& word) {
    return std::regex_search(text, std::regex("(^|[^a-z-])" + std::regex_replace(word, std::regex("-"), "\\-") + "($|[^a-z-])"));
}

// Every command and option of the real program, and every value its help lists, is completed
// by each shell's file and described in the manual page: they cannot drift apart unnoticed.
TEST(CompletionTest, EveryCommandOptionAndValueOfTheProgramIsCompletedAndDocumented) {
    const auto commands = commandsOfTheProgram();
    // These checks guard the parser itself. If the help changed its layout and nothing were
    // recognised, the loops below would have nothing to compare and would pass.
    ASSERT_EQ(commands.size(), 6u);
    ASSERT_TRUE(commands.count("cast"));
    ASSERT_TRUE(commands.at("cast").options.count("--subtitle-font"));
    ASSERT_EQ(commands.at("cast").values.at("--audio-codec"), (std::set<std::string>{"aac", "ac3"}));

    const struct {
        const char* file;
        Section section;
        bool valuesByOption;  // values are completed by the option before, apart from the commands
    } shells[] = {
        {"completion/welmo-cli.bash", caseArm, true},
        {"completion/_welmo-cli", caseArm, false},
        {"completion/welmo-cli.fish", fishLines, false},
    };
    for (const auto& shell : shells) {
        SCOPED_TRACE(shell.file);
        const std::string file = test::readFile(LINUX + "/" + shell.file);
        for (const auto& [name, command] : commands) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(mentions(file, name));
            const std::string section = shell.section(file, name);
            ASSERT_FALSE(section.empty());
            for (const auto& option : command.options) {
                EXPECT_TRUE(mentions(section, option)) << option;
            }
            for (const auto& [option, values] : command.values) {
                for (const auto& value : values) {
                    EXPECT_TRUE(mentions(shell.valuesByOption ? file : section, value))
                        << option << " " << value;
                }
            }
        }
    }

    // The manual page, with roff's hyphens read as hyphens.
    const std::string page =
        std::regex_replace(test::readFile(LINUX + "/welmo-cli.1"), std::regex(R"(\\-)"), "-");
    // Each command needs its own subsection heading, but its options and values may stand anywhere
    // on the page.
    for (const auto& [name, command] : commands) {
        EXPECT_TRUE(std::regex_search(page, std::regex("\\.SS \"" + name + "\\b"))) << name;
        for (const auto& option : command.options) {
            EXPECT_TRUE(mentions(page, option)) << name << " " << option;
        }
        for (const auto& [option, values] : command.values) {
            for (const auto& value : values) EXPECT_TRUE(mentions(page, value)) << option << " " << value;
        }
    }
}

}  // namespace
}  // namespace welmo
