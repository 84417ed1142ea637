/** @brief What the admission check learns of a connected process's code: signature and status. */
#pragma once

#include "framework/codesign/QFVerifiedCode.h"
#include "framework/codesign/certificates/QFCodeAnchor.h"
#include "framework/core/QFError.h"
#include "framework/ipc/admission/QFProgramDigestCache.h"
#include "framework/platform/process/QFPeerProcess.h"

#include <QtGlobal>

/// The running process's counterpart of a code object's signing information:
///
/// - the signature of the program it runs (/proc/<pid>/exe, hashed through the open file, so the
///   bytes checked are the bytes that run), verified against the pinned anchor;
/// - status bits: kStatusValid when that signature verified; kLibraryValidation when every
///   file-backed executable mapping is the signed program itself, a file its manifest seals
///   beside it, or a regular file owned by root that nobody else may write; kRuntime when the
///   process started without the loader variables that inject or redirect code (LD_PRELOAD,
///   LD_AUDIT, LD_LIBRARY_PATH) and nobody traces it.
///
/// Anonymous executable memory (the vdso, a regular-expression JIT) is not judged: it holds no
/// file another user could have placed. Thread contract: a value; `inspect` may run on any thread.
class QFPeerCode {
public:
    static constexpr quint32 kStatusValid = 0x1;
    static constexpr quint32 kLibraryValidation = 0x2000;
    static constexpr quint32 kRuntime = 0x10000;
    /// Every bit an admitted client must show.
    static constexpr quint32 kRequiredStatus = kStatusValid | kLibraryValidation | kRuntime;

    /// `digests` spares hashing a program file again that has not changed since.
    static QFPeerCode inspect(const QFPeerProcess& peer, const QFCodeAnchor& anchor,
                              QFProgramDigestCache& digests);

    /// The verified signature, or why the program's signature does not check out.
    const QFResult<QFVerifiedCode>& signature() const { return m_signature; }
    /// The status bits, or why the process could not be inspected.
    const QFResult<quint32>& status() const { return m_status; }
    /// The program file that was verified: the one the process must go on running.
    QFPeerProcess::FileIdentity program() const { return m_program; }

private:
    QFPeerCode(QFResult<QFVerifiedCode> signature, QFResult<quint32> status,
               QFPeerProcess::FileIdentity program);

    QFResult<QFVerifiedCode> m_signature;
    QFResult<quint32> m_status;
    QFPeerProcess::FileIdentity m_program;
};
