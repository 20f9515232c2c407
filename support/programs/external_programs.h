// The programs the project starts by name, from programs.txt beside this header: scripts/setup
// installs their packages and checks each of them, so a program that is not listed is one a
// fresh machine may lack. Product code names its programs through listed_program, which does not
// compile for a program that is not in the list; the test support checks every program it starts.
#pragma once

#include <array>
#include <string_view>

namespace qw {

struct ExternalProgram {
    std::string_view name;
    std::string_view package;  // the Debian package that provides it
    bool desktop = false;      // started only when the user's desktop has it; never installed
};

}  // namespace qw

#include "external_programs_table.h"

namespace qw {

// The list's entry for the program, or null when it is not listed.
constexpr const ExternalProgram* find_external_program(std::string_view name)
{
    for (const ExternalProgram& program : EXTERNAL_PROGRAMS) {
        if (program.name == name)
            return &program;
    }
    return nullptr;
}

// The program's name, checked against the list while compiling. (Names are compared, not
// pointers: the undefined-behaviour sanitizer's pointer checks do not run at compile time.)
consteval const char* listed_program(const char* name)
{
    for (const ExternalProgram& program : EXTERNAL_PROGRAMS) {
        if (program.name == std::string_view(name))
            return name;
    }
    throw "the program is not listed in support/programs/programs.txt";
}

}  // namespace qw
