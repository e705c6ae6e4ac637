// The command line on Windows, where the framework has no toolkit parser of
// its own: the same options, the same answers, a help text of the same form.
#include "platform/vcl/command_line.h"

#include <algorithm>

namespace vcl {
namespace {

// Descriptions line up at column 24, with at least two spaces before them. "-v, --version" takes
// 15 characters with its indent and is padded to 24; names that take 32 are padded to 34 and push
// their description to the right.
std::string help_line(const std::string& names, const std::string& description) {
    std::string line = "  " + names;
    line.resize(std::max<size_t>(line.size() + 2, 24), ' ');
    return line + description + "\n";
}

// Cuts at the last slash of either kind and keeps the extension: C:\tools\setup.exe gives
// setup.exe.
std::string program_name(int argc, char** argv) {
    if (argc < 1 || !argv[0]) return "program";
    std::string name = argv[0];
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// An error returns at once, even when --help came before it. Help and version are only noted in
// the loop and answered after it, help first when both are given.
TCommandLine ParseCommandLine(int argc, char** argv, const AnsiString& description, const AnsiString& version,
                              const std::vector<TCommandLineOption>& options) {
    const std::string program = program_name(argc, argv);
    TCommandLine line;
    bool help = false, show_version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h" || argument == "-?" || argument == "/?") {
            help = true;
            continue;
        }
        if (argument == "--version" || argument == "-v") {
            show_version = true;
            continue;
        }
        // "--name=value" as well as "--name value".
        const size_t equals = argument.find('=');
        // Only the first equals sign splits, so "--out=a=b" gives the option "--out" the value
        // "a=b".
        const std::string spelled = equals == std::string::npos ? argument : argument.substr(0, equals);
        const auto known = std::find_if(options.begin(), options.end(), [&](const TCommandLineOption& option) {
            return spelled == "--" + option.name || spelled == "-" + option.name;
        });
        // Whatever does not start with a dash is a plain argument, and so is a single "-".
        if (argument.rfind("-", 0) != 0 || argument == "-") {
            line.Arguments.push_back(argument);
            continue;
        }
        // A value given to an option that takes none counts as unknown too: "--quiet=1" is
        // answered with "Unknown option 'quiet'".
        if (known == options.end() || (equals != std::string::npos && known->value_name.empty())) {
            line.Action = TCommandLine::TAction::error;
            // The dashes are dropped from the message, except for a bare "--", which has nothing
            // else to show.
            const size_t name = spelled.find_first_not_of('-');
            line.Text = "Unknown option '" + spelled.substr(name == std::string::npos ? 0 : name) + "'.\n";
            return line;
        }
        line.Given.insert(known->name);
        if (known->value_name.empty()) continue;
        if (equals != std::string::npos) {
            // "--name=" gives an empty value and is not a missing one. When an option is repeated,
            // the last value stays.
            line.Values[known->name] = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like, so in "--name --help" the second
            // word is the value and no help is shown.
            line.Values[known->name] = argv[++i];
        } else {
            line.Action = TCommandLine::TAction::error;
            line.Text = "Missing value after '" + argument + "'.\n";
            return line;
        }
    }
    if (help) {
        line.Action = TCommandLine::TAction::help;
        line.Text = "Usage: " + program + " [options]\n" + description + "\n\nOptions:\n" +
                    help_line("-?, -h, --help", "Displays help on commandline options.") +
                    help_line("-v, --version", "Displays version information.");
        for (const TCommandLineOption& option : options)
            line.Text += help_line("--" + option.name + (option.value_name.empty() ? "" : " <" + option.value_name + ">"),
                                   option.description);
        return line;
    }
    if (show_version) {
        line.Action = TCommandLine::TAction::version;
        line.Text = program + " " + version + "\n";
    }
    return line;
}

}  // namespace vcl
