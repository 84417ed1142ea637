/** @brief A plug-in a user plants for the application to load: it notes that it was loaded. */
// One library for each loader a planted path can reach: Qt reads its metadata as a platform
// plug-in named "offscreen", GIO takes it for a module (lib*.so with g_io_module_load). Whatever
// loads it runs the constructor below, which writes "loaded" into a file beside the library.
#include <QObject>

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
    std::string path(info.dli_fname);
    path = path.substr(0, path.rfind('/') + 1) + "loaded";
    std::ofstream(path) << "loaded\n";
}

} // namespace

extern "C" {
__attribute__((visibility("default"))) void g_io_module_load(void*) {}
__attribute__((visibility("default"))) void g_io_module_unload(void*) {}
}

class PlantedPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                          "PlantedPlugin.json")
};

#include "PlantedPlugin.moc"
