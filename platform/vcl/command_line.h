// The program's command line, read by the framework's parser: options with a
// description each, and the two every program answers by itself, --help and
// --version.  Reading it needs no display and makes no window, so a program
// can answer them (or run without a window) before the toolkit starts.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/vcl/system.h"

namespace vcl {

struct TCommandLineOption {
    AnsiString name;         // without the leading "--"
    AnsiString description;  // one line for the help text
    AnsiString value_name;   // an option that takes a value ("DIR"); empty for a switch
};

struct TCommandLine {
    enum class TAction { run, help, version, error };
    TAction Action = TAction::run;
    // The help text, the version line, or what was wrong with the command
    // line, each ending in a line end; empty for run.
    AnsiString Text;
    std::set<AnsiString> Given;              // the options given, by name
    std::map<AnsiString, AnsiString> Values;  // the value of each option given that takes one
    std::vector<AnsiString> Arguments;        // what was given besides options, in order

    bool IsSet(const AnsiString& name) const { return Given.count(name) != 0; }
    AnsiString Value(const AnsiString& name) const {
        const auto found = Values.find(name);
        return found == Values.end() ? AnsiString() : found->second;
    }
};

// Reads argv against the options; the program judges the other arguments.  `description` heads the help text;
// `version` is the program's version ("0.1.0").
TCommandLine ParseCommandLine(int argc, char** argv, const AnsiString& description, const AnsiString& version,
                              const std::vector<TCommandLineOption>& options);

}  // namespace vcl
