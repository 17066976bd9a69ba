// ManPageWriter.h - writes a manual page (roff, man macros) from a CLI11 command line: the
// synopsis, every visible option with its value text and default as --help shows them, and
// every subcommand with its own options. Prose that no option carries comes from ManPageText.
#ifndef TAVLEX_DOCS_MAN_PAGE_WRITER_H
#define TAVLEX_DOCS_MAN_PAGE_WRITER_H

#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace tavlexman {

struct ManPageText {
    std::string name;        // program name, as typed
    std::string summary;     // one line for NAME
    std::string version;     // "Tavlex 3.0.0"
    std::string date;        // of the release, YYYY-MM-DD
    std::vector<std::string> description; // paragraphs after the program's own description
    std::vector<std::pair<std::string, std::string>> sections; // further sections: title, roff body
};

// The whole page. Options in option groups (CLI11 add_option_group) are listed under the
// group's name; options and subcommands without a group (hidden) are left out, as in --help.
std::string WriteManPage(const CLI::App& app, const ManPageText& text);

// Text escaped for roff: backslashes, hyphens, and a leading period or apostrophe.
std::string RoffEscape(const std::string& text);

} // namespace tavlexman

#endif // TAVLEX_DOCS_MAN_PAGE_WRITER_H
