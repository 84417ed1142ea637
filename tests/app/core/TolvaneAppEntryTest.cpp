#include "app/core/TolvaneAppEntry.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>

namespace {

// The switch takes "YES" but not "yes". In the last row "-platform" is consumed as the value of
// -helperPid, so the line still parses and the text, not being a number, gives 0.
TEST(TolvaneAppEntryTest, OptionsArePairsReadLikeSettings) {
    struct Case {
        QStringList arguments;
        bool install;
        bool automatic;
        qint64 pid;
    } const cases[] = {
        {{QStringLiteral("app")}, false, false, 0},
        {{QStringLiteral("app"), QStringLiteral("-installHelperTool"), QStringLiteral("YES")},
         true,
         false,
         0},
        {{QStringLiteral("app"), QStringLiteral("-installHelperTool"), QStringLiteral("yes")},
         false,
         false,
         0},
        {{QStringLiteral("app"), QStringLiteral("-automaticInstallHelperTool"),
          QStringLiteral("YES"), QStringLiteral("-helperPid"), QStringLiteral("4242")},
         false,
         true,
         4242},
        // A value is whatever follows its option, read as settings are.
        {{QStringLiteral("app"), QStringLiteral("-helperPid"), QStringLiteral("-platform")},
         false,
         false,
         0},
    };
    for (const Case& c : cases) {
        const QFResult<TolvaneAppEntry::Options> options = TolvaneAppEntry::parse(c.arguments);
        // An error result holds no options to read, so a failed parse ends the test here and the
        // remaining rows do not run.
        ASSERT_TRUE(options) << c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(options.value().installHelperTool, c.install)
            << c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(options.value().automaticInstallHelperTool, c.automatic);
        EXPECT_EQ(options.value().helperPid, c.pid);
    }
}

// The program name in first place is not a file, and neither is "12", which -helperPid takes as
// its value. The files around the pair keep their order.
TEST(TolvaneAppEntryTest, FilesAreTheArgumentsOutsideTheOptionPairs) {
    const QFResult<TolvaneAppEntry::Options> options = TolvaneAppEntry::parse(
        {QStringLiteral("app"), QStringLiteral("a.tolz"), QStringLiteral("-helperPid"),
         QStringLiteral("12"), QStringLiteral("/tmp/b.ovpn"), QStringLiteral("c.tolv")});
    ASSERT_TRUE(options);
    EXPECT_EQ(options.value().files,
              (QStringList{QStringLiteral("a.tolz"), QStringLiteral("/tmp/b.ovpn"),
                           QStringLiteral("c.tolv")}));
    EXPECT_EQ(options.value().helperPid, 12);
}

// Anything else that looks like an option is refused, whatever follows it: Qt's own options
// (single or double dash, with "=" or a separate value), another platform's, a file named like
// an option, and one of the application's options without its value.
TEST(TolvaneAppEntryTest, AnythingElseThatLooksLikeAnOptionIsRefused) {
    // A lone "-" is refused even after a valid file, and "--" does not end the options as it does
    // in many Unix tools.
    const char* const refused[][3] = {
        {"-platformpluginpath", "/tmp/planted", nullptr},
        {"--platform", "planted", nullptr},
        {"-style=planted", nullptr, nullptr},
        {"-stylesheet", "/tmp/sheet.qss", nullptr},
        {"-session", "planted_1", nullptr},
        {"-NSDocumentRevisionsDebugMode", "YES", nullptr},
        {"a.tolz", "-", nullptr},
        {"-installHelperTool", "YES", "-helperPid"},
        {"--", "a.tolz", nullptr},
    };
    for (const auto& arguments : refused) {
        QStringList line{QStringLiteral("app")};
        for (const char* argument : arguments) {
            // Short rows are padded with nullptr, which would otherwise become extra empty
            // arguments and change the line under test.
            if (argument != nullptr) {
                line.append(QString::fromLatin1(argument));
            }
        }
        const QFResult<TolvaneAppEntry::Options> options = TolvaneAppEntry::parse(line);
        EXPECT_FALSE(options) << line.join(QLatin1Char(' ')).toStdString();
    }
    const QFResult<TolvaneAppEntry::Options> unknown = TolvaneAppEntry::parse(
        {QStringLiteral("app"), QStringLiteral("-plugin"), QStringLiteral("x")});
    ASSERT_FALSE(unknown);
    // The message names the option alone, without the value "x" that followed it.
    EXPECT_EQ(unknown.error().message, QStringLiteral("unknown option -plugin"));
    EXPECT_TRUE(TolvaneAppEntry::usage().startsWith(QStringLiteral("usage: ravelock-pathmoor ")));
}

class CountingHooks : public StartupHooks {
public:
    QFStatus installHelper() override {
        ++installs;
        return refusal;
    }
    int installs = 0;
    // Left as constructed it counts as success, which gives exit status 0; a test assigns a
    // QFError to make the installation fail.
    QFStatus refusal;
};

/// What `run` wrote to the standard error.
QByteArray standardErrorOf(const std::function<void()>& run) {
    // The redirection is made on the descriptor itself, so it catches output from C stdio and C++
    // streams alike.
    QTemporaryFile capture;
    EXPECT_TRUE(capture.open());
    // Text buffered earlier must reach the real standard error now, or it would end up in the
    // capture.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    run();
    // Flushed before the descriptor is switched back, or text still buffered would miss the
    // capture.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The duplicated descriptor shares its offset with the file, so after the writes it stands at
    // the end and reading needs a rewind.
    capture.seek(0);
    return capture.readAll();
}

TEST(TolvaneAppEntryTest, InstallPathsRunOnlyWithTheirOptions) {
    CountingHooks hooks;
    EXPECT_EQ(TolvaneAppEntry::runInstallPaths({true, false, 0, {}}, hooks), std::optional<int>(0));
    EXPECT_EQ(TolvaneAppEntry::runInstallPaths({false, true, 0, {}}, hooks), std::nullopt)
        << "no positive helper pid: the application runs normally";
    EXPECT_EQ(TolvaneAppEntry::runInstallPaths({false, false, 99, {}}, hooks), std::nullopt);
    // One installation over three calls: neither the automatic switch with pid 0 nor pid 99
    // without a switch reached the hook.
    EXPECT_EQ(hooks.installs, 1);
}

// An administrator who runs "-installHelperTool YES" in a terminal learns there, and from the exit
// status, that nothing was installed and why.
TEST(TolvaneAppEntryTest, ARefusedInstallSaysWhyAndFails) {
    CountingHooks hooks;
    hooks.refusal = QFError{QStringLiteral("install"), 0,
                            QStringLiteral("The helper belongs to the package ravelock-pathmoor")};
    // Starts empty, so the check for 1 also fails if the call never ran or answered that the
    // application should start.
    std::optional<int> status;
    const QByteArray said = standardErrorOf([&] {
        status = TolvaneAppEntry::runInstallPaths({true, false, 0, {}}, hooks);
    });
    EXPECT_EQ(status, std::optional<int>(1));
    EXPECT_TRUE(said.contains("The helper belongs to the package ravelock-pathmoor"))
        << said.data();
    EXPECT_TRUE(said.startsWith("ravelock-pathmoor: ")) << said.data();
}

// Only the helper's own root-owned "update.XXXXXX/<name>.app" copy may ever be deleted.
TEST(TolvaneAppEntryTest, OnlyTheHelpersUpdateCopyIsEverDeleted) {
    TemporaryRoot root;
    const auto folder = [&](const char* relative) {
        const QString path = root.file(QString::fromLatin1(relative));
        QDir().mkpath(path);
        return path;
    };
    // Each refused row breaks one part of the pattern: no ".app", no update folder, four
    // characters after the dot instead of six, or text before "update".
    struct Case {
        const char* bundle;
        bool deletable;
    } const cases[] = {
        {"update.Ab12Cd/Ravelock Pathmoor.app", true},
        {"update.Ab12Cd/Ravelock Pathmoor", false},
        {"Applications/Ravelock Pathmoor.app", false},
        {"update.Ab12/Ravelock Pathmoor.app", false},
        {"xupdate.Ab12Cd/Ravelock Pathmoor.app", false},
    };
    for (const Case& c : cases) {
        const QString bundle = folder(c.bundle);
        // The folders belong to whoever runs the test, so an ordinary user expects false for every
        // row and root expects true for the first alone.
        EXPECT_EQ(TolvaneAppEntry::isHelperUpdateCopy(bundle), c.deletable && ::geteuid() == 0)
            << c.bundle;
    }
    if (::geteuid() == 0) {
        // Run as root from a folder that only looks like the copy but belongs to a user.
        const QString bundle = folder("update.Zz99Yy/Other.app");
        // Only the bundle changes owner; its parent stays root's and its path fits the pattern, so
        // the refusal can come only from the bundle's own ownership. Changing the owner needs
        // root, hence the condition around it.
        ASSERT_EQ(::chown(QFile::encodeName(bundle).constData(), 65534, 65534), 0);
        EXPECT_FALSE(TolvaneAppEntry::isHelperUpdateCopy(bundle));
    }
}

} // namespace
