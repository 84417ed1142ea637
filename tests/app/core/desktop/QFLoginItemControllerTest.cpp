// Start at login through the autostart folder: which entries count, and the Exec line's quoting.
#include "app/core/desktop/QFLoginItemController.h"

#include "framework/core/QFPaths.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Checks start at login as it is kept in desktop entries in the user's autostart folder. A program
// path is turned into an Exec value and read back, entries of several kinds are judged, and start
// at login is switched on and off while the folder's content is watched. An entry is matched by
// the program it launches, not by its file name, and both the query and the switching off depend
// on that. Everything happens under a temporary root that holds an empty file as the program.
class QFLoginItemControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An absolute path, yet it lands inside the temporary root, as the first test confirms.
        qputenv("XDG_CONFIG_HOME", "/config");
        // The space in the path forces the Exec value to be quoted.
        m_program = m_root.file(QStringLiteral("opt/Ravelock Pathmoor.app/ravelock-pathmoor"));
        // The file must exist, because an entry whose program is missing does not count. Empty and
        // without execute permission is enough.
        writeFile(m_program, "");
        ASSERT_TRUE(QDir().mkpath(folder()));
    }
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }

    static QString folder() { return QFPaths::path(QFPaths::Key::UserAutostartFolder); }

    static void writeFile(const QString& path, const QByteArray& content) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // The Exec value is written unchanged, so the caller must have quoted it. The extra text lands
    // in the same group and must be whole lines.
    void writeEntry(const char* name, const QString& exec, const QByteArray& more = {}) {
        writeFile(folder() + QLatin1Char('/') + QString::fromLatin1(name),
                  "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec.toUtf8() + "\n" + more);
    }

    TemporaryRoot m_root;
    QString m_program;
};

TEST_F(QFLoginItemControllerTest, TheFolderIsTheUsersAutostartFolderUnderTheRoot) {
    EXPECT_EQ(folder(), m_root.path() + QStringLiteral("/config/autostart"));
    EXPECT_EQ(QFLoginItemController::autostartEntryPath(),
              folder() + QStringLiteral("/com.ostrelle.OstrellePathmoor.desktop"));
}

TEST_F(QFLoginItemControllerTest, ExecValuesQuoteWhatTheyMustAndReadBackToTheProgram) {
    const char* const programs[] = {
        "/usr/local/lib/RavelockPathmoor.app/Contents/MacOS/ravelock-pathmoor",
        "/opt/Ravelock Pathmoor.app/ravelock-pathmoor",
        "/opt/odd \"name\"/$HOME/back\\slash/run",
        "/opt/100%/run",
        "/opt/tab\there/run",
    };
    for (const char* program : programs) {
        const QString path = QString::fromUtf8(program);
        const QString exec = QFLoginItemController::execValueForProgram(path);
        // A line break would end the Exec line and turn the rest of the path into a line of its
        // own.
        EXPECT_FALSE(exec.contains(QLatin1Char('\n'))) << program;
        EXPECT_EQ(QFLoginItemController::programOfExecValue(exec), path)
            << program << " written as " << exec.toStdString();
    }
    // Exact forms are checked as well, since the round trip alone would pass if writing and
    // reading shared the same mistake. A space brings quotes; a percent sign is doubled, because a
    // single one starts a field code, but needs no quotes.
    EXPECT_EQ(QFLoginItemController::execValueForProgram(QStringLiteral("/opt/a b")),
              QStringLiteral("\"/opt/a b\""));
    EXPECT_EQ(QFLoginItemController::execValueForProgram(QStringLiteral("/opt/50%")),
              QStringLiteral("/opt/50%%"));
}

TEST_F(QFLoginItemControllerTest, ExecValuesWrittenByOthersNameTheirFirstWord) {
    // The escape "\s" is turned into a space before the words are split, so outside quotes
    // "/opt/My\sApp" names "/opt/My". A quote that is never closed, an empty value and an empty
    // quoted word name no program.
    const struct Case {
        const char* exec;
        const char* program; // null: none
    } cases[] = {
        {"/usr/bin/app %U", "/usr/bin/app"},
        {"\"/opt/My App/run\" --minimized", "/opt/My App/run"},
        {"/opt/My\\sApp", "/opt/My"},
        {"  /usr/bin/app", "/usr/bin/app"},
        {"\"/opt/unterminated", nullptr},
        {"", nullptr},
        {"\"\"", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<QString> program =
            QFLoginItemController::programOfExecValue(QString::fromUtf8(c.exec));
        if (c.program == nullptr) {
            EXPECT_FALSE(program) << c.exec;
        } else {
            EXPECT_EQ(program, QString::fromUtf8(c.program)) << c.exec;
        }
    }
}

TEST_F(QFLoginItemControllerTest, OnlyEntriesThatLaunchTheProgramCount) {
    const QString exec = QFLoginItemController::execValueForProgram(m_program);
    const QString link = m_root.file(QStringLiteral("link-to-program"));
    // The link has a different path but leads to the same file, so the comparison has to follow
    // links.
    ASSERT_EQ(
        ::symlink(QFile::encodeName(m_program).constData(), QFile::encodeName(link).constData()),
        0);
    const struct Case {
        const char* name;
        QString exec;
        QByteArray more;
        bool counts;
    } cases[] = {
        {"another program", QStringLiteral("/usr/bin/true"), {}, false},
        {"missing program (an unmounted disk)", m_root.file(QStringLiteral("gone/run")), {}, false},
        {"hidden", exec, "Hidden=true\n", false},
        {"disabled", exec, "X-GNOME-Autostart-enabled=false\n", false},
        {"another group", exec, {}, false},
        {"ours under another name", exec + QStringLiteral(" --background"), {}, true},
        {"through a link", link, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no entries at all; writing the file makes the folder again.
        QDir(folder()).removeRecursively();
        // Here the program's Exec line stands in an action group, while the main group launches
        // something else. Only the main group's line may decide.
        if (QByteArray(c.name) == "another group") {
            writeFile(folder() + QStringLiteral("/x.desktop"),
                      "[Desktop Action new]\nExec=" + c.exec.toUtf8() +
                          "\n[Desktop Entry]\nType=Application\nExec=/usr/bin/true\n");
        } else {
            writeEntry("x.desktop", c.exec, c.more);
        }
        // Asked before the switching off below, which removes an entry that counts.
        EXPECT_EQ(QFLoginItemController::willStartAtLogin(m_program), c.counts);
        // Disabling removes exactly the entry that counts, and nothing else.
        ASSERT_TRUE(QFLoginItemController::setStartAtLogin(m_program, false).ok());
        // An entry that is hidden, disabled or for another program stays where it is, even though
        // the switching off reports success.
        EXPECT_EQ(QFile::exists(folder() + QStringLiteral("/x.desktop")), !c.counts);
    }
}

TEST_F(QFLoginItemControllerTest, EnablingTwiceWritesOneEntryThatTheDesktopCanRun) {
    QDir(folder()).removeRecursively(); // the folder is made when needed
    ASSERT_TRUE(QFLoginItemController::setStartAtLogin(m_program, true).ok());
    // The second call finds the entry already there and must neither fail nor add another file.
    ASSERT_TRUE(QFLoginItemController::setStartAtLogin(m_program, true).ok());
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files),
              QStringList{QStringLiteral("com.ostrelle.OstrellePathmoor.desktop")});
    QFile entry(QFLoginItemController::autostartEntryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
    // Spelled out by hand instead of through the quoting function. Plain quotes are enough as long
    // as the temporary root's path holds nothing that needs escaping.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"") + m_program + QStringLiteral("\"\n")));
    EXPECT_TRUE(QFLoginItemController::willStartAtLogin(m_program));

    ASSERT_TRUE(QFLoginItemController::setStartAtLogin(m_program, false).ok());
    EXPECT_FALSE(QFLoginItemController::willStartAtLogin(m_program));
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files).isEmpty());
    // Switching off with no entry left is a success, not an error.
    EXPECT_TRUE(QFLoginItemController::setStartAtLogin(m_program, false).ok());
}

} // namespace
