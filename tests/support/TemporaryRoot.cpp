/*
 * Points the root variable at a temporary folder for the object's lifetime and then restores the
 * environment.
 */
#include "tests/support/TemporaryRoot.h"

#include "framework/core/QFPaths.h"

TemporaryRoot::TemporaryRoot()
    : m_previous(qgetenv(QFPaths::kRootVariable)),
      m_hadPrevious(qEnvironmentVariableIsSet(QFPaths::kRootVariable)) {
    qputenv(QFPaths::kRootVariable, m_folder.path().toLocal8Bit());
}

TemporaryRoot::~TemporaryRoot() {
    // A variable set to an empty value is not the same as an unset one.
    if (m_hadPrevious) {
        qputenv(QFPaths::kRootVariable, m_previous);
    } else {
        qunsetenv(QFPaths::kRootVariable);
    }
}

QString TemporaryRoot::file(const QString& relative) const {
    return m_folder.filePath(relative);
}
