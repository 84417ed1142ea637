/** @brief One running instance: a second launch hands the files it was given to the first one
 *  over the session bus, and ends. */
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <functional>

/// The running instance owns the bus name "com.ostrelle.OstrellePathmoor" and serves
/// `OpenFiles(as)` at "/com/ostrelle/OstrellePathmoor/Files". A call answers at once; the files
/// are opened afterwards on the main thread, in the order given, because opening may show modal
/// alerts that must not hold the caller.
///
/// Thread contract: made and registered on the main thread; `handOff` from any thread.
class ConnectionFileHandoff : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.ostrelle.OstrellePathmoor.Files")

public:
    static const QString kServiceName;
    static const QString kObjectPath;

    /// `open` receives each absolute path on the main thread.
    ConnectionFileHandoff(const QDBusConnection& bus, std::function<void(const QString&)> open);
    ~ConnectionFileHandoff() override;

    /// Claims the name and serves the object; false when another instance holds the name or
    /// there is no bus.
    bool registerInstance();
    /// Gives `paths` (made absolute by the caller) to the instance that holds the name; true
    /// when it took them.
    static bool handOff(const QDBusConnection& bus, const QStringList& paths);

public Q_SLOTS:
    Q_SCRIPTABLE void OpenFiles(const QStringList& paths);

private:
    QDBusConnection m_bus;
    std::function<void(const QString&)> m_open;
    bool m_registered = false;
};
