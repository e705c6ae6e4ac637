// skarpel's entry routine and the names of its options.
#pragma once

#include <string>
#include <vector>

int skarpel_main(int argc, char* argv[]);

// Every name of the option table, short forms and long ones ("-l", "--list"),
// so that a test can hold the usage text and the man page to the table.
std::vector<std::string> skarpel_option_names();
