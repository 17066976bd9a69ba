// ManPageWriter.cpp - roff output for a CLI11 command line.
#include "ManPageWriter.h"

#include <memory>
#include <sstream>

namespace tavlexman {

namespace {

bool Visible(const CLI::Option* option) { return !option->get_group().empty(); }

// "--host TEXT=127.0.0.1": the names in bold, the value text as --help prints it in italics.
std::string OptionTag(const CLI::Option* option, const CLI::Formatter& formatter)
{
    std::string tag;
    for (const std::string& name : option->get_snames()) {
        tag += (tag.empty() ? "" : ", ") + std::string("\\fB") + RoffEscape("-" + name) + "\\fR";
    }
    for (const std::string& name : option->get_lnames()) {
        tag += (tag.empty() ? "" : ", ") + std::string("\\fB") + RoffEscape("--" + name) + "\\fR";
    }
    if (tag.empty()) {
        tag = "\\fI" + RoffEscape(option->get_name(true, false)) + "\\fR";
    }
    std::string opts = formatter.make_option_opts(option);
    if (!opts.empty() && opts[0] == ' ') {
        opts.erase(0, 1);
    }
    if (!opts.empty()) {
        tag += " \\fI" + RoffEscape(opts) + "\\fR";
    }
    return tag;
}

void WriteOptions(std::ostream& out, const std::vector<const CLI::Option*>& options, const CLI::Formatter& formatter)
{
    for (const CLI::Option* option : options) {
        out << ".TP\n" << OptionTag(option, formatter) << "\n";
        const std::string description = option->get_description();
        out << (description.empty() ? std::string("\\&") : RoffEscape(description)) << "\n";
    }
}

// The options of app by --help's group, the app's own first, then those of its option groups.
// Under a subcommand (already a subsection) a group's name is a bold line of its own.
void WriteOptionGroups(std::ostream& out, const CLI::App& app, const CLI::Formatter& formatter, bool subsection)
{
    std::vector<const CLI::Option*> own = app.get_options([](const CLI::Option* o) { return Visible(o); });
    std::vector<std::string> groups;
    for (const CLI::Option* option : own) {
        bool known = false;
        for (const std::string& g : groups) {
            known = known || g == option->get_group();
        }
        if (!known) {
            groups.push_back(option->get_group());
        }
    }
    const auto heading = [&out, subsection](const std::string& name) {
        if (subsection) {
            out << ".PP\n\\fB" << RoffEscape(name) << ":\\fR\n";
        } else {
            out << ".SS \"" << RoffEscape(name) << "\"\n";
        }
    };
    bool first = true;
    for (const std::string& group : groups) {
        if (!first) {
            heading(group); // the first is the plain "Options" of the section itself
        }
        first = false;
        std::vector<const CLI::Option*> members;
        for (const CLI::Option* option : own) {
            if (option->get_group() == group) {
                members.push_back(option);
            }
        }
        WriteOptions(out, members, formatter);
    }
    for (const CLI::App* group : app.get_subcommands([](const CLI::App* s) { return s->get_name().empty(); })) {
        if (group->get_group().empty()) {
            continue;
        }
        heading(group->get_group());
        if (!group->get_description().empty()) {
            out << RoffEscape(group->get_description()) << "\n";
        }
        // An option group carries a copy of the help flag that --help does not show.
        const CLI::Option* help = group->get_help_ptr();
        WriteOptions(out, group->get_options([help](const CLI::Option* o) { return Visible(o) && o != help; }),
                     formatter);
    }
}

std::vector<const CLI::App*> NamedSubcommands(const CLI::App& app)
{
    return app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty() && !s->get_group().empty(); });
}

// One subsection per subcommand, named by its whole path ("tavlex record start"), depth first.
void WriteSubcommands(std::ostream& out, const CLI::App& app, const std::string& path, const CLI::Formatter& formatter)
{
    for (const CLI::App* sub : NamedSubcommands(app)) {
        const std::string name = path + " " + sub->get_name();
        out << ".SS \"" << RoffEscape(name) << " [OPTIONS]\"\n";
        out << RoffEscape(sub->get_description()) << "\n";
        WriteOptionGroups(out, *sub, formatter, true);
        WriteSubcommands(out, *sub, name, formatter);
    }
}

std::string Upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

} // namespace

std::string RoffEscape(const std::string& text)
{
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

std::string WriteManPage(const CLI::App& app, const ManPageText& text)
{
    std::shared_ptr<CLI::Formatter> formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    if (!formatter) {
        formatter = std::make_shared<CLI::Formatter>();
    }
    const std::vector<const CLI::App*> subcommands = NamedSubcommands(app);

    std::ostringstream out;
    out << ".\\\" Generated from the program's own option definitions by tavlex-man-pages; do not edit.\n";
    out << ".TH " << Upper(RoffEscape(text.name)) << " 1 \"" << text.date << "\" \"" << RoffEscape(text.version)
        << "\" \"User Commands\"\n";
    out << ".SH NAME\n" << RoffEscape(text.name) << " \\- " << RoffEscape(text.summary) << "\n";
    out << ".SH SYNOPSIS\n.B " << RoffEscape(text.name) << "\n[\\fIOPTIONS\\fR]";
    if (!subcommands.empty()) {
        out << " \\fISUBCOMMAND\\fR [\\fISUBCOMMAND OPTIONS\\fR]";
    }
    out << "\n";
    // The program's own description, less the "name: " that --help shows before it.
    std::string description = app.get_description();
    if (description.compare(0, text.name.size() + 2, text.name + ": ") == 0) {
        description.erase(0, text.name.size() + 2);
        if (!description.empty() && description[0] >= 'a' && description[0] <= 'z') {
            description[0] = static_cast<char>(description[0] - 'a' + 'A');
        }
    }
    out << ".SH DESCRIPTION\n" << RoffEscape(description) << ".\n";
    for (const std::string& paragraph : text.description) {
        out << ".PP\n" << RoffEscape(paragraph) << "\n";
    }
    out << ".SH OPTIONS\n";
    WriteOptionGroups(out, app, *formatter, false);
    if (!subcommands.empty()) {
        out << ".SH SUBCOMMANDS\n";
        WriteSubcommands(out, app, text.name, *formatter);
    }
    for (const auto& section : text.sections) {
        out << ".SH " << RoffEscape(section.first) << "\n" << section.second;
        if (!section.second.empty() && section.second.back() != '\n') {
            out << "\n";
        }
    }
    return out.str();
}

} // namespace tavlexman
