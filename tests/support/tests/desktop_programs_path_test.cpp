// The PATH on which a child finds none of the machine's desktop programs (its sound settings),
// so that a test alone decides whether such a program is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Where a program of that name is found on the PATH, as execvp looks it up.
std::optional<fs::path> look_up(const std::string& path, const std::string& program)
{
    for (std::size_t begin = 0; begin <= path.size();) {
        const std::size_t end = std::min(path.find(':', begin), path.size());
        const fs::path candidate = fs::path(path.substr(begin, end - begin)) / program;
        begin = end + 1;
        if (fs::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

void make_program(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    qw::test::write_file(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
}

TEST(DesktopProgramsPath, HidesTheMachinesSoundSettingsAndKeepsEverythingElse)
{
    // A machine with sound settings in two of its folders, beside ordinary programs.
    const qw::test::TempDir machine;
    for (const char* program : {"usr/bin/pavucontrol", "usr/bin/gnome-control-center", "usr/bin/werkzeug",
                                "usr/local/bin/xfce4-mixer", "opt/bin/anderes"})
        make_program(machine / program);
    const std::string path = (machine / "usr/local/bin").string() + ":" + (machine / "usr/bin").string() + ":" +
                             (machine / "opt/bin").string() + ":" + (machine / "fehlt").string();

    const qw::test::TempDir mirrors;
    const std::string hidden = qw::test::path_without_desktop_programs(path, mirrors.path());
    for (const char* program : {"pavucontrol", "gnome-control-center", "xfce4-mixer"})
        EXPECT_EQ(look_up(hidden, program), std::nullopt) << program << " on " << hidden;
    // Everything else is found, and runs as the machine's own program.
    ASSERT_TRUE(look_up(hidden, "werkzeug"));
    EXPECT_TRUE(fs::equivalent(*look_up(hidden, "werkzeug"), machine / "usr/bin/werkzeug"));
    EXPECT_EQ(look_up(hidden, "anderes"), machine / "opt/bin/anderes");  // its folder is used as it is
    EXPECT_EQ(qw::test::run({"sh", "-c", "werkzeug"}, {.env = {{"PATH", hidden}}}), 0);

    // A stand-in of the test, first on the PATH, is the one found.
    const qw::test::TempDir bin;
    make_program(bin / "pavucontrol");
    EXPECT_EQ(look_up(bin.path().string() + ":" + hidden, "pavucontrol"), bin / "pavucontrol");
}

}  // namespace
