/** @brief Tests of the systemd-resolved backend against a stand-in resolvectl that logs its calls.
 */
#include "framework/platform/resolver/QFResolvedBackend.h"
#include "framework/platform/resolver/QFResolvedServers.h"

#include "framework/platform/process/QFPlatform.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

/// A resolvectl that appends its arguments (one call a line, each argument in brackets) to a log
/// and fails for the interfaces named in the "fail" file.
class FakeResolvectl {
public:
    // The folder member is set up before this body runs, so path() and log() already give usable
    // names here. Both file names are baked into the script as full paths, because the backend may
    // start it from another working folder.
    FakeResolvectl() {
        const QByteArray script = "#!/bin/sh\n"
                                  "line=''\n"
                                  "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
                                  "echo \"$line\" >> '" +
                                  QFile::encodeName(log()) +
                                  "'\n"
                                  "if grep -qx \"$2\" '" +
                                  QFile::encodeName(m_folder.filePath(QStringLiteral("fail"))) +
                                  "' 2>/dev/null; then echo \"Failed to resolve interface\" >&2; "
                                  "exit 1; fi\n";
        QFile file(path());
        file.open(QIODevice::WriteOnly);
        file.write(script);
        // The execute bit lets the script be started as a program. The file is flushed and closed
        // when the constructor ends, which has to come before the first run, since Linux refuses
        // to execute a file that is open for writing.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString path() const { return m_folder.filePath(QStringLiteral("resolvectl")); }
    QString log() const { return m_folder.filePath(QStringLiteral("calls")); }
    // The log grows over the life of the object, so a test that calls the backend twice has to
    // skip the earlier entries itself. Before the first call there is no log, which reads as an
    // empty list.
    QStringList calls() const {
        QFile file(log());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Appends, so several interfaces can be made to fail one after another. The script reads the
    // file on each run, so the change holds from the next call on.
    void failFor(const QString& interface) const {
        QFile file(m_folder.filePath(QStringLiteral("fail")));
        file.open(QIODevice::Append);
        file.write(interface.toUtf8() + '\n');
    }

private:
    // Deletes the script, the log and the fail file with this object, so a backend that runs the
    // script must not be used after it.
    QTemporaryDir m_folder;
};

} // namespace

// linkCommands only builds argument lists, so the mapping is checked here without starting a
// process.
TEST(QFResolvedBackend, FullSplitAndEmptyLinksBecomeResolvectlCommands) {
    struct Case {
        const char* name;
        // The values are given in the order interface, servers, search domains, match domains,
        // default route.
        QFResolverLink link;
        QList<QStringList> expected;
    };
    const QString utun = QStringLiteral("utun7");
    // A domain in both lists is passed as it is, and one that is only a match domain gets a "~" in
    // front, so corp.example becomes "~corp.example". The default route adds "~." after the
    // domains. An empty list is still sent, as one empty argument, so that values set earlier are
    // cleared and not left standing.
    const QList<Case> cases = {
        {"full DNS routes every name to the link",
         {utun,
          {QStringLiteral("10.8.0.1"), QStringLiteral("fd00::1")},
          {QStringLiteral("corp.example")},
          {QStringLiteral("corp.example")},
          true},
         {{QStringLiteral("dns"), utun, QStringLiteral("10.8.0.1"), QStringLiteral("fd00::1")},
          {QStringLiteral("domain"), utun, QStringLiteral("corp.example"), QStringLiteral("~.")},
          {QStringLiteral("default-route"), utun, QStringLiteral("yes")}}},
        {"split DNS routes only names below the domains",
         {utun,
          {QStringLiteral("10.8.0.1")},
          {QStringLiteral("corp.example"), QStringLiteral("lab.example")},
          {QStringLiteral("corp.example"), QStringLiteral("lab.example")},
          false},
         {{QStringLiteral("dns"), utun, QStringLiteral("10.8.0.1")},
          {QStringLiteral("domain"), utun, QStringLiteral("corp.example"),
           QStringLiteral("lab.example")},
          {QStringLiteral("default-route"), utun, QStringLiteral("no")}}},
        {"a match domain that is no search domain only routes",
         {utun, {QStringLiteral("10.8.0.1")}, {}, {QStringLiteral("corp.example")}, false},
         {{QStringLiteral("dns"), utun, QStringLiteral("10.8.0.1")},
          {QStringLiteral("domain"), utun, QStringLiteral("~corp.example")},
          {QStringLiteral("default-route"), utun, QStringLiteral("no")}}},
        {"nothing to set clears the link's lists",
         {utun, {}, {}, {}, false},
         {{QStringLiteral("dns"), utun, QString()},
          {QStringLiteral("domain"), utun, QString()},
          {QStringLiteral("default-route"), utun, QStringLiteral("no")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QFResolvedBackend::linkCommands(c.link), c.expected);
    }
}

// Covers the order of work across links, and that one failing command does not keep the remaining
// links from being set.
TEST(QFResolvedBackend, RevertsGoneLinksThenSetsTheOthersEvenAfterAFailure) {
    FakeResolvectl resolvectl;
    QFResolvedBackend backend(resolvectl.path());
    const QFResolverLink full{QStringLiteral("utun7"),
                              {QStringLiteral("10.8.0.1")},
                              {QStringLiteral("corp.example")},
                              {QStringLiteral("corp.example")},
                              true};
    const QFResolverLink split{QStringLiteral("utun8"),
                               {QStringLiteral("10.9.0.1")},
                               {QStringLiteral("lab.example")},
                               {QStringLiteral("lab.example")},
                               false};
    // With nothing to revert, the log holds just the three commands for each link, six in all, in
    // the order the links were passed.
    ASSERT_FALSE(backend.reflect({full, split}, {}).failed());
    EXPECT_EQ(resolvectl.calls(), (QStringList{QStringLiteral("[dns][utun7][10.8.0.1]"),
                                               QStringLiteral("[domain][utun7][corp.example][~.]"),
                                               QStringLiteral("[default-route][utun7][yes]"),
                                               QStringLiteral("[dns][utun8][10.9.0.1]"),
                                               QStringLiteral("[domain][utun8][lab.example]"),
                                               QStringLiteral("[default-route][utun8][no]")}));

    // utun7 has vanished from the kernel: its revert fails, utun8 is still set.
    resolvectl.failFor(QStringLiteral("utun7"));
    // The first list holds the links to set and the second the interfaces to give up. Only utun7
    // fails, so the error below can come from its revert alone.
    const QFStatus status = backend.reflect({split}, {QStringLiteral("utun7")});
    ASSERT_TRUE(status.failed());
    // The error has to name the step that failed as well as carry what the tool wrote to its error
    // output.
    EXPECT_TRUE(status.error().message.contains(QStringLiteral("revert utun7")));
    EXPECT_TRUE(status.error().message.contains(QStringLiteral("Failed to resolve interface")));
    // The first six entries belong to the earlier reflect. What follows shows the revert running
    // first and utun8 getting its full set of commands after it failed.
    EXPECT_EQ(
        resolvectl.calls().mid(6),
        (QStringList{QStringLiteral("[revert][utun7]"), QStringLiteral("[dns][utun8][10.9.0.1]"),
                     QStringLiteral("[domain][utun8][lab.example]"),
                     QStringLiteral("[default-route][utun8][no]")}));
}

// The list of links is empty, so the revert is the one command to run, and a program that cannot
// be started has to come back as a failed status.
TEST(QFResolvedBackend, AMissingResolvectlIsAnError) {
    QFResolvedBackend backend(QStringLiteral("/nonexistent/resolvectl"));
    EXPECT_TRUE(backend.reflect({}, {QStringLiteral("utun7")}).failed());
}

// Against a live systemd-resolved: runs only where PATHMOOR_LIVE_RESOLVECTL names a resolvectl
// whose service runs with a link "utun7" (a rig of its own: a mount and network namespace with a
// private system bus, the service and a TUN device), never against the host's resolver.
TEST(QFResolvedBackend, ALiveServiceHoldsAndForgetsTheLink) {
    const QString resolvectl = qEnvironmentVariable("PATHMOOR_LIVE_RESOLVECTL");
    // An unset variable reads as an empty string, so unset and empty both skip the test.
    if (resolvectl.isEmpty()) {
        GTEST_SKIP() << "no live systemd-resolved rig";
    }
    // Asks the service itself what it holds for the link, so the checks rest on its state and not
    // on the commands that were sent. The result of the run is dropped, as the text alone is
    // judged.
    const auto status = [&resolvectl] {
        QStringList output;
        (void)QFPlatform::runTask(resolvectl,
                                  QStringList{QStringLiteral("status"), QStringLiteral("utun7")},
                                  &output, {});
        return output.join(QLatin1Char('\n'));
    };
    QFResolvedBackend backend(resolvectl);
    const QFResolverLink full{QStringLiteral("utun7"),
                              {QStringLiteral("10.8.0.1"), QStringLiteral("fd00::1")},
                              {QStringLiteral("corp.example")},
                              {QStringLiteral("corp.example")},
                              true};
    // Both servers and the default route are set in one go, so the status text can be checked for
    // the three settings together.
    ASSERT_FALSE(backend.reflect({full}, {}).failed());
    const QString set = status();
    EXPECT_TRUE(set.contains(QStringLiteral("DNS Servers: 10.8.0.1 fd00::1"))) << set.toStdString();
    EXPECT_TRUE(set.contains(QStringLiteral("DNS Domain: corp.example ~."))) << set.toStdString();
    EXPECT_TRUE(set.contains(QStringLiteral("+DefaultRoute"))) << set.toStdString();
    // What the DNS watcher reads behind the stub: the tunnel's link takes every name.
    const auto held = QFResolvedServers::read();
    // Stops here on an error, because the next check takes the value out of the result.
    ASSERT_TRUE(held) << held.error().message.toStdString();
    EXPECT_EQ(QFResolvedServers::serversForEveryName(held.value()),
              (QStringList{QStringLiteral("10.8.0.1"), QStringLiteral("fd00::1")}));

    // The link itself stays in place. Only its DNS settings are given up, which is why the status
    // is read again and searched for the missing lines.
    ASSERT_FALSE(backend.reflect({}, {QStringLiteral("utun7")}).failed());
    const QString reverted = status();
    EXPECT_FALSE(reverted.contains(QStringLiteral("DNS Servers"))) << reverted.toStdString();
    EXPECT_FALSE(reverted.contains(QStringLiteral("DNS Domain"))) << reverted.toStdString();
}
