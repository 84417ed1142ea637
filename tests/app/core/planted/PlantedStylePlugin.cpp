/** @brief A plug-in a user plants as the widget style "planted". */
#include <QObject>

class PlantedStylePlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QStyleFactoryInterface" FILE "Planted.json")
};

#include "PlantedStylePlugin.moc"
