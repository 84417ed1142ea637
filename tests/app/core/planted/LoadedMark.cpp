/** @brief What every planted plug-in does when something loads it: it leaves a mark. */
// The constructor runs whatever loads the library (Qt instantiating a plug-in, GIO a module, the
// loader a preloaded library): it writes "<library>.loaded" beside the library's file, so a test
// tells which of the libraries planted in one folder was loaded.
#include <dlfcn.h>

#include <fstream>
#include <string>

namespace {

const int kInThisLibrary = 0;

__attribute__((constructor)) void noteLoaded() {
    Dl_info info{};
    if (::dladdr(&kInThisLibrary, &info) == 0 || info.dli_fname == nullptr) {
        return;
    }
    std::ofstream(std::string(info.dli_fname) + ".loaded") << "loaded\n";
}

} // namespace
