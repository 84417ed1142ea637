/** @brief A plug-in a user plants as Qt's platform plug-in "offscreen" (or "planted") and as a GIO
 * module. */
// Qt reads its metadata as the platform plug-ins "offscreen" and "planted", GIO takes it for a
// module (lib*.so with g_io_module_load); either one loading it leaves its mark (LoadedMark.cpp).
#include <QObject>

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
