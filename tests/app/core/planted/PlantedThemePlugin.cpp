/** @brief A plug-in a user plants as Qt's platform theme "planted". */
#include <QObject>

class PlantedThemePlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1" FILE
                          "Planted.json")
};

#include "PlantedThemePlugin.moc"
