#include "platform/thread_name.h"

#include <pthread.h>

namespace qw::platform {

namespace {
// The kernel keeps 16 bytes of a thread's name, its terminating zero included.
constexpr std::size_t NAME_BYTES = 15;
}  // namespace

void name_this_thread(std::string_view name)
{
    const std::string cut(name.substr(0, NAME_BYTES));
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string this_thread_name()
{
    char name[NAME_BYTES + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0)
        return {};
    return name;
}

}  // namespace qw::platform
