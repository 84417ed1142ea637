/** @brief Which OpenVPN program the helper starts, and why it may trust it. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QStringList>

/// The helper does not build its OpenVPN program: it runs one only when nobody but root can have
/// put it where it lies (the program and every folder above it root's, writable by nobody else).
/// It looks in two places, in this order:
/// - the helper-files folder's "tolvane_openvpn" (a configuration that asks for protocol 2.4:
///   "tolvane_openvpn_2_4"), which an administrator may put there (scripts/install-openvpn does);
/// - the distribution's own OpenVPN, taken only as the package manager laid it down: dpkg's
///   digests of its package name the program, and the program's bytes still have the digest
///   recorded for them. So the Debian package needs nothing of its own: it depends on "openvpn",
///   and the program follows the distribution's security updates.
///
/// Stateless; any thread.
class QFOpenVPNProgram {
public:
    struct Options {
        /// Where the helper-files programs lie; empty: the helper-files folder.
        QString programFolder;
        /// The distribution's program and its package; an empty program: none is looked for.
        QString distributionProgram = QStringLiteral("/usr/sbin/openvpn");
        QString distributionPackage = QStringLiteral("openvpn");
    };

    /// The program to start for `protocolVersion` ("2.4", anything else counts as "2.5"), or
    /// the refusal, in words for the administrator: a helper-files program that is not root's
    /// alone, a distribution program the package manager does not vouch for, or none at all.
    static QFResult<QString> programFor(const QString& protocolVersion, const Options& options);
    /// Every program `programFor` may answer: the leftovers of an earlier run run one of them.
    static QStringList candidates(const Options& options);
};
