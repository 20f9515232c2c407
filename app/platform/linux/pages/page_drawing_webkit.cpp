// How the web engine draws the application's pages.
//
// Their layers are painted on the CPU instead of through GL. On desktops without a graphics
// driver the engine's GL is a software renderer: painting through it took most of the page
// process's CPU while the panel or the pill moved, and it kept its caches and textures, tens of
// MiB that the process never gave back once both windows had been shown. The compositor still
// puts the layers together, which the transparent windows need (without it they show nothing);
// only the painting of their content moves to the CPU, where pages this small cost little also
// on machines that have a graphics driver. Only the page processes get the switch: the
// programs this application starts get an environment without it (child_environment.h).
#include <atomic>
#include <cstdlib>

#include "platform/linux/process/child_environment.h"
#include "platform/page_windows.h"

namespace qw::platform {

namespace {

constexpr const char* PAINT_ON_CPU = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Set once, before any other thread runs.
std::atomic<bool> added_for_pages{false};

}  // namespace

void prepare_page_drawing()
{
    // What the user has set stays, also for every program started from here.
    if (std::getenv(PAINT_ON_CPU) != nullptr)
        return;
    ::setenv(PAINT_ON_CPU, "1", /*overwrite=*/0);
    added_for_pages = true;
}

const char* page_drawing_variable()
{
    return added_for_pages ? PAINT_ON_CPU : nullptr;
}

}  // namespace qw::platform
