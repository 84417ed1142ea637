/** @brief Build step: writes the helper's systemd units into a folder, from its job description. */
#include "framework/core/QFPaths.h"
#include "helper/service/QFHelperResources.h"
#include "helper/service/QFSystemdUnits.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace {

// Builds the texts of a socket unit and a service unit from the helper's job description and
// writes them into the folder given as the only argument. Both texts exist before main touches the
// disk, so a description that yields no units creates nothing. Each file goes through QSaveFile,
// which replaces its target only at commit, so a failed write leaves an earlier unit as it was.
bool writeText(const QString& path, const QString& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path),
                     qPrintable(file.errorString()));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QFResult<QFSystemdUnits> units = QFSystemdUnits::fromJobDescription(
        QFHelperResources::jobDescription(), QFPaths::path(QFPaths::Key::HelperSocket),
        QFPaths::path(QFPaths::Key::HelperProgram));
    if (!units) {
        std::fprintf(stderr, "%s\n", qPrintable(units.error().message));
        return 1;
    }
    QDir().mkpath(folder);
    const QString base = folder + QLatin1Char('/') + units.value().name;
    // The service unit is written only after the socket unit succeeded; either failure gives
    // status 1.
    const bool written = writeText(base + QStringLiteral(".socket"), units.value().socketUnit) &&
                         writeText(base + QStringLiteral(".service"), units.value().serviceUnit);
    return written ? 0 : 1;
}
