// Preloaded into a test's mutter: mutter 43 gives Xwayland the first free
// display from :0 and has no option for it, so parallel test sessions would
// race for one. The display comes from VOCORA_XWAYLAND_DISPLAY instead.

#include <dlfcn.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void pick_display() {
    const char* number = std::getenv("VOCORA_XWAYLAND_DISPLAY");
    auto* set = reinterpret_cast<void (*)(int)>(
        ::dlsym(RTLD_DEFAULT, "meta_xwayland_override_display_number"));
    if (number != nullptr && set != nullptr) {
        set(std::atoi(number));
    }
}

} // namespace
