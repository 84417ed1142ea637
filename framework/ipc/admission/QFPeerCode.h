/** @brief What the admission check learns of a connected process's code: signature and status. */
#pragma once

#include "framework/codesign/QFVerifiedCode.h"
#include "framework/codesign/certificates/QFCodeAnchor.h"
#include "framework/core/QFError.h"
#include "framework/ipc/admission/QFProgramDigestCache.h"
#include "framework/platform/process/QFPeerProcess.h"

#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <stop_token>

/// The running process's counterpart of a code object's signing information:
///
/// - the signature of the program it runs (/proc/<pid>/exe, hashed through the open file, so the
///   bytes checked are the bytes that run), verified against the pinned anchor;
/// - status bits: kStatusValid when that signature verified; kLibraryValidation when every
///   executable mapping is the signed program itself, a file its manifest seals beside it, a
///   regular file owned by root that nobody else may write, or code the kernel maps into every
///   process ([vdso], [vsyscall], [uprobes]); kRuntime when the process started without the
///   loader variables that inject or redirect code (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH),
///   nobody traces it, and it is not dumpable.
///
/// The hardened runtime on Linux: the installed application is set-group-ID, so the kernel makes
/// it non-dumpable (and ptrace-proof for its own user) from its exec on, and the client also makes
/// itself non-dumpable (PR_SET_DUMPABLE 0) as the first thing it does. Then no process of its
/// user may ptrace it, read or write its memory through /proc/<pid>/mem, or copy its descriptors
/// with pidfd_getfd, since all of these need ptrace access, which the kernel grants to a
/// non-dumpable process's own user no more than to any other (only to root, or to a holder of
/// CAP_SYS_PTRACE). Its /proc entries then belong to root, which is what the check reads, through
/// the pinned /proc directory, after the pid was pinned. A process traced from its exec on (a
/// PTRACE_TRACEME start) looks the same here once its tracer has let go: what refuses it is the
/// client group, which the kernel withholds from a traced set-group-ID exec (the admission's
/// check of the credentials taken at connect). A client of root is root's in any case. An exec
/// resets the state, and a channel serves only the program it admitted.
///
/// The program is judged cheapest first, no further than the first check that refuses, and
/// without blocking on anything it chose: the signature file is opened without blocking and must
/// be a regular file, the signature is verified and its sealed size compared with the program's,
/// and a program above kMaxProgramSize is refused, all before the program's bytes are hashed;
/// the running process (its loader variables, tracer, dumpable state, then its mapped files one
/// by one) only for a signature that could be admitted. A judging that is asked to stop stops at
/// the next step, the hashing of a large program and the walk over its mappings included.
///
/// Executable memory that no file brought (anonymous, or shared memory a process made itself)
/// refuses library validation: code copied there, by a library that then unmapped its own file,
/// runs in the client while every mapped file looks genuine. A program that makes code of its own
/// (a just-in-time compiler) says so in its signature with one of kAnonymousCodeEntitlements set
/// to 1; the application says none, and compiles its regular expressions without one. Code the
/// process wrote over pages of a mapped file (made writable, then executable again) still reads
/// as the file's here; the application refuses itself that (QFProcessHardening).
///
/// Thread contract: a value; `inspect` may run on any thread.
class QFPeerCode {
public:
    static constexpr quint32 kStatusValid = 0x1;
    static constexpr quint32 kLibraryValidation = 0x2000;
    static constexpr quint32 kRuntime = 0x10000;
    /// Every bit an admitted client must show.
    static constexpr quint32 kRequiredStatus = kStatusValid | kLibraryValidation | kRuntime;
    /// The largest program (and file sealed beside it) that is hashed; anything larger is refused.
    static constexpr qint64 kMaxProgramSize = qint64{512} * 1024 * 1024;
    /// Entitlements that, with the integer value 1, let a program run memory no file brought.
    static const QStringList kAnonymousCodeEntitlements;

    /// Whether a verified signature is one the caller could admit; only then is the running
    /// process looked at.
    using Admissible = std::function<bool(const QFVerifiedCode& signature)>;

    /// `digests` spares hashing a program file again that has not changed since. Without an
    /// admissible signature, or once `stop` is requested, status() holds why it was not judged.
    static QFPeerCode inspect(const QFPeerProcess& peer, const QFCodeAnchor& anchor,
                              QFProgramDigestCache& digests, const Admissible& admissible,
                              std::stop_token stop);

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
