/** @brief The web-request child: the helper program started with "-webRequest" "YES". */
#include "helper/webrequest/QFWebRequestChild.h"

#include "helper/webrequest/QFVirtualHTTPSession.h"
#include "helper/webrequest/virtualnet/QFVirtualNetworkInterface.h"

#include <QJsonDocument>
#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// Runs the child's work in one pass and reports only through standard output. Root is given up
// first, then the request is read from the environment, a user-space network interface is built on
// the inherited descriptor, and one GET is sent through it. The response is turned into a JSON
// object that is written in one go. Each step depends on the one before it, and a step that fails
// returns early with nothing printed, which the parent reads as a failed run.
const char* const kAccount = "_tolvane";

} // namespace

QString QFWebRequestChild::domainSuffix() {
    return QStringLiteral(PATHMOOR_WEB_REQUEST_DOMAIN_SUFFIX);
}

bool QFWebRequestChild::isRequested(int argc, char** argv) {
    // The match is exact: two arguments in this order and case, so "yes" or a further argument
    // does not select the mode.
    return argc == 3 && std::strcmp(argv[1], "-webRequest") == 0 &&
           std::strcmp(argv[2], "YES") == 0;
}

QFResult<bool> QFWebRequestChild::dropPrivileges(const QString& account) {
    // Without a real or effective root user there is nothing to drop, so an ordinary user's run
    // succeeds here and the account need not exist.
    if (::getuid() != 0 && ::geteuid() != 0) {
        return true;
    }
    const QByteArray name = account.toLocal8Bit();
    const passwd* user = ::getpwnam(name.constData());
    const group* userGroup = ::getgrnam(name.constData());
    if (user == nullptr || userGroup == nullptr) {
        return QFError::fromErrno(ENOENT, QStringLiteral("look up the account %1").arg(account));
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = userGroup->gr_gid;
    // Root's supplementary groups would otherwise survive the change of user.
    if (::setgroups(0, nullptr) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("clear the supplementary groups"));
    }
    // The groups must change while the process is still root; after setuid it would no longer have
    // the right to change them.
    if (::setgid(gid) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("change the group to %1").arg(account));
    }
    if (::setuid(uid) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("change the user to %1").arg(account));
    }
    // Tries to become root again on purpose: if setuid(0) succeeds, a saved root user was left
    // behind and the drop counts as failed. The root group is refused as well.
    if (::setuid(0) == 0 || ::getuid() == 0 || ::geteuid() == 0 || ::getegid() == 0) {
        return QFError::fromErrno(EPERM, QStringLiteral("give up root for good"));
    }
    return true;
}

std::optional<QFWebRequestChild::Request>
QFWebRequestChild::requestFromEnvironment(const QProcessEnvironment& environment) {
    Request request;
    // toInt gives 0 for a missing or non-numeric value, so the one test below covers those as well
    // as zero and negative numbers.
    request.fd = environment.value(QStringLiteral("WR_FD")).toInt();
    if (request.fd <= 0) {
        return std::nullopt;
    }
    // A missing, unreadable or negative size becomes 0, which clampedMSS later replaces with the
    // interface MTU less 40.
    request.mss = std::max(0, environment.value(QStringLiteral("WR_MSS")).toInt());
    request.url = QUrl(environment.value(QStringLiteral("WR_URL")), QUrl::StrictMode);
    request.interfaceName = environment.value(QStringLiteral("WR_INT"));
    if (!request.url.isValid() || request.interfaceName.isEmpty() ||
        !QFVirtualHTTPSession::hostIsUnderSuffix(request.url.host(), domainSuffix())) {
        return std::nullopt;
    }
    return request;
}

QString QFWebRequestChild::bodyText(const QByteArray& body) {
    const qsizetype zero = body.indexOf('\0');
    // A body of "ok", a zero byte and "rest" gives "ok"; bytes after the zero are not checked as
    // UTF-8 either.
    const QByteArray text = zero < 0 ? body : body.left(zero);
    // Stateless makes a character cut off at the end an error instead of a remainder kept for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode returns a lazy result; storing it in a QString runs the conversion, so hasError below
    // must come after this line.
    const QString decoded = decoder.decode(text);
    return decoder.hasError() ? QString(QStringLiteral("")) : decoded;
}

QJsonObject QFWebRequestChild::responseObject(const QFVirtualHTTPSessionResponse& response) {
    QJsonObject headers;
    for (auto field = response.httpResponse.headerFields.cbegin();
         field != response.httpResponse.headerFields.cend(); ++field) {
        headers.insert(field.key(), field.value());
    }
    // The four keys are the ones QFWebRequestProcess::parseAnswer insists on; renaming one here
    // makes the parent reject the answer.
    return QJsonObject{
        {QStringLiteral("url"), response.httpResponse.url.toString(QUrl::FullyEncoded)},
        {QStringLiteral("statusCode"), response.httpResponse.statusCode},
        {QStringLiteral("headers"), headers},
        {QStringLiteral("data"), bodyText(response.data)},
    };
}

void QFWebRequestChild::standaloneWebRequestProcess() {
    if (!dropPrivileges(QString::fromLatin1(kAccount))) {
        return;
    }
    const std::optional<Request> request =
        requestFromEnvironment(QProcessEnvironment::systemEnvironment());
    if (!request) {
        return;
    }
    // Declared before the session so that it is destroyed after it, and takes over the descriptor
    // from the environment.
    const std::unique_ptr<QFVirtualNetworkInterface> interface =
        QFVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
            request->fd, request->interfaceName, request->mss);
    if (!interface || !interface->start()) {
        return;
    }
    const std::shared_ptr<QFVirtualHTTPSession> session =
        QFVirtualHTTPSession::httpSessionWithURL(request->url);
    session->setAllowedDomainSuffix(domainSuffix());
    // The interface carries IPv4 only.
    session->setIpVersion(4);
    const std::optional<QFVirtualHTTPSessionResponse> response = session->synchronousGET();
    if (!response) {
        return;
    }
    const QByteArray json = QJsonDocument(responseObject(*response)).toJson(QJsonDocument::Compact);
    // Writes by length, and the flush pushes out what stdio still buffers, since a pipe is not
    // flushed at each write.
    std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), stdout);
    std::fflush(stdout);
}
