/** @brief A plug-in a user plants as Qt's generic plug-in "planted" (-plugin planted). */
#include <QObject>

class PlantedGenericPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QGenericPluginFactoryInterface" FILE "Planted.json")
};

#include "PlantedGenericPlugin.moc"
