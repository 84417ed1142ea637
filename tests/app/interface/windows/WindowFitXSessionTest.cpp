// Every window and dialog of the application fits a 1024x768 screen, in a real X session with
// openbox's decorations and a tray host that keeps windows off its strip as a panel does: the
// application's own windows (the probe runs its interface parts over a 500-character connection
// name and a short one) are opened one after the other as the application opens them, and each
// one's frame, as the window manager draws it, lies inside the work area the window manager gives.
// Preferences opens while the details window is open, as the user met it 15 px past the screen's
// bottom. The export's save dialog opens where the user can save, an import's alert over the
// Preferences it came from, and the tray menu shortens the long name as titles do. Each window is
// saved as a screenshot in the build's screenshots folder. Skips where the X tools are not
// installed.
#include "tests/app/interface/XSession.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::SessionProgram;

const QString kProbeClass = QStringLiteral("window_fit_probe");

class WindowFitXSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = xsession::missingTool(
                {QStringLiteral("Xvfb"), QStringLiteral("openbox"), QStringLiteral("trayer"),
                 QStringLiteral("xdotool"), QStringLiteral("xprop"), QStringLiteral("xwininfo"),
                 QStringLiteral("scrot")})) {
            GTEST_SKIP() << missing->toStdString() << " is not installed";
        }
        m_environment = xsession::environmentUnder(m_root.path());
        m_environment.insert(QStringLiteral("HOME"), home());
        QDir().mkpath(home());
        writeProfile(QStringLiteral("1"),
                     QStringLiteral("Head Office Frankfurt backup route ").repeated(15).left(500));
        writeProfile(QStringLiteral("2"), QStringLiteral("Office"));
        QDir().mkpath(screenshots());
    }

    QString home() const { return m_root.file(QStringLiteral("home")); }
    static QString screenshots() {
        return QString::fromLatin1(PATHMOOR_SCREENSHOTS) + QStringLiteral("/windows-1024x768");
    }
    void writeProfile(const QString& id, const QString& name) const {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/") + id);
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#tolvane name %1\nremote vpn.example.test\nwebport 443\n")
                       .arg(name)
                       .toUtf8());
    }

    std::optional<QString> xdotool(const QStringList& arguments) const {
        return m_session.xdotool(arguments);
    }
    /// The X window id the probe last reported for a window named `name`; empty before.
    QString windowNamed(SessionProgram& probe, const QString& name) const {
        return probe.lastLineStartingWith(QStringLiteral("XID %1 ").arg(name));
    }
    /// Sends `command` (none: the user's last action opens it) and waits for a window named
    /// `name` that was not there before.
    QString open(SessionProgram& probe, const QString& command, const QString& name) const {
        const QString before = windowNamed(probe, name);
        if (!command.isEmpty()) {
            EXPECT_TRUE(probe.writeLine(command.toUtf8()));
        }
        QString window;
        eventually([&] {
            window = windowNamed(probe, name);
            return !window.isEmpty() && window != before;
        });
        return window != before ? window : QString();
    }
    /// The frame of `window` once the window manager has framed it and it stays where it is.
    std::optional<QRect> settledFrame(const QString& window) const {
        std::optional<QRect> last;
        std::optional<QRect> frame;
        eventually([&] {
            frame = m_session.frameOf(window);
            const bool still = frame && frame == last;
            last = frame;
            if (!still) {
                std::this_thread::sleep_for(200ms);
            }
            return still;
        });
        return frame;
    }
    /// The frame of `window` lies inside the work area; saved as `shot`.png.
    void expectFits(const QString& window, const QString& shot) const {
        const auto frame = settledFrame(window);
        ASSERT_TRUE(frame.has_value()) << "window " << window.toStdString() << " was not framed";
        EXPECT_TRUE(
            m_session.screenshot(screenshots() + QLatin1Char('/') + shot + QStringLiteral(".png")));
        EXPECT_TRUE(m_workArea.contains(*frame))
            << shot.toStdString() << ": frame " << frame->x() << "," << frame->y() << " "
            << frame->width() << "x" << frame->height() << " (bottom " << frame->bottom()
            << ", right " << frame->right() << ") outside the work area " << m_workArea.x() << ","
            << m_workArea.y() << " " << m_workArea.width() << "x" << m_workArea.height();
    }

    /// The session with the tray's strip kept, and the work area the window manager then gives;
    /// the probe, in a folder of the test's own that is not the home folder (a desktop starts
    /// programs in "/"): what a file dialog falls back to is told apart, and nothing is written
    /// elsewhere.
    std::unique_ptr<SessionProgram> startProbe() {
        EXPECT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
        EXPECT_TRUE(m_session.startTrayHost(true)) << "the tray host did not come up";
        EXPECT_TRUE(eventually([&] {
            const auto area = m_session.workArea();
            m_workArea = area.value_or(QRect());
            return area && area->top() > 0;
        })) << "the window manager gave no work area without the tray's strip";
        auto probe =
            std::make_unique<SessionProgram>(QString::fromLatin1(PATHMOOR_WINDOW_FIT_PROBE),
                                             QStringList(), m_environment, m_root.path());
        EXPECT_TRUE(eventually([&] { return probe->lines().contains(QStringLiteral("READY")); }))
            << probe->errors().toStdString();
        return probe;
    }

    TemporaryRoot m_root;
    QProcessEnvironment m_environment;
    xsession::XSession m_session{m_environment, QSize(1024, 768)};
    QRect m_workArea;
};

TEST_F(WindowFitXSessionTest, EveryWindowFitsA1024x768Screen) {
    const auto started = startProbe();
    ASSERT_FALSE(HasFailure());
    SessionProgram& probe = *started;

    // The details window, then Preferences beside it, as the user opened them.
    const QString details = open(probe, QStringLiteral("details"), QStringLiteral("DetailsWindow"));
    ASSERT_FALSE(details.isEmpty());
    expectFits(details, QStringLiteral("details"));
    const QString preferences =
        open(probe, QStringLiteral("preferences"), QStringLiteral("PreferencesWindow"));
    ASSERT_FALSE(preferences.isEmpty());
    expectFits(preferences, QStringLiteral("preferences-connections"));
    for (const QString& pane :
         {QStringLiteral("general"), QStringLiteral("about"), QStringLiteral("connections")}) {
        SCOPED_TRACE(pane.toStdString());
        ASSERT_TRUE(probe.writeLine(pane.toUtf8()));
        expectFits(preferences, QStringLiteral("preferences-") + pane);
    }

    // Sheets, dialogs, alerts and prompts, each closed before the next.
    const struct {
        const char* command;
        const char* name;
    } windows[] = {
        {"editor", "QDialog"}, // the vendor editor, a sheet without a name of its own
        {"delete", "deleteConfirmWin"},
        {"serverimport", "importFromServerWin"},
        {"alert", "QMessageBox"},
        {"login", "UserpassWindow"},
        {"password", "PasswordWindow"},
        {"string", "StringRequestWindow"},
        {"identity", "IdentityWindow"},
        {"update", "UpdateUserPassWindow"},
        {"trust", "certificateTrustPanel"},
        {"certificate", "certificateViewer"},
        {"crash", "CrashReportWindow"},
        {"serverauth", "ServerAuthWindow"},
        {"import", "QFileDialog"},
        {"export", "QFileDialog"},
    };
    for (const auto& each : windows) {
        SCOPED_TRACE(each.command);
        const QString window =
            open(probe, QString::fromLatin1(each.command), QString::fromLatin1(each.name));
        ASSERT_FALSE(window.isEmpty()) << "no window: " << probe.errors().toStdString();
        expectFits(window, QString::fromLatin1(each.command));
        ASSERT_TRUE(probe.writeLine("close"));
        ASSERT_TRUE(eventually([&] {
            return !xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                             QStringLiteral("--classname"), kProbeClass})
                        .value_or(QString())
                        .split(QLatin1Char('\n'))
                        .contains(window);
        })) << "it did not close";
    }
}

// Import and export from Preferences, with the details window open beside it, and the tray menu.
TEST_F(WindowFitXSessionTest, ImportExportAndTheTrayMenuOpenWhereTheyBelong) {
    QFile branch(home() + QStringLiteral("/Branch.conf"));
    ASSERT_TRUE(branch.open(QIODevice::WriteOnly));
    branch.write("#tolvane protocol ostrellessl\n#tolvane name Branch\nremote vpn.example.test\n");
    branch.close();
    const auto started = startProbe();
    ASSERT_FALSE(HasFailure());
    SessionProgram& probe = *started;
    ASSERT_FALSE(open(probe, QStringLiteral("details"), QStringLiteral("DetailsWindow")).isEmpty());
    const QString preferences =
        open(probe, QStringLiteral("preferences"), QStringLiteral("PreferencesWindow"));
    ASSERT_FALSE(preferences.isEmpty());

    // The save dialog opens where the user can save (the home folder: there is no Desktop), and
    // saves there.
    const QString save = open(probe, QStringLiteral("export"), QStringLiteral("QFileDialog"));
    ASSERT_FALSE(save.isEmpty());
    EXPECT_EQ(probe.lastLineStartingWith(QStringLiteral("DIRECTORY ")), home());
    expectFits(save, QStringLiteral("export-start"));
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), save}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    EXPECT_TRUE(eventually([&] {
        return QFileInfo::exists(home() + QStringLiteral("/Office.tolv"));
    })) << "the export was not saved in the home folder";

    // The user picks a file in the import's dialog; its alert opens over Preferences, not over
    // the details window.
    const QString pick = open(probe, QStringLiteral("import"), QStringLiteral("QFileDialog"));
    ASSERT_FALSE(pick.isEmpty());
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), pick}));
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                         home() + QStringLiteral("/Branch.conf")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    const QString alert = open(probe, QString(), QStringLiteral("QMessageBox"));
    ASSERT_FALSE(alert.isEmpty()) << "no alert about the import";
    EXPECT_EQ(probe.lastLineStartingWith(QStringLiteral("TRANSIENT ")), preferences)
        << "the import's alert belongs to another window than Preferences";
    const auto alertFrame = settledFrame(alert);
    const auto preferencesFrame = settledFrame(preferences);
    ASSERT_TRUE(alertFrame && preferencesFrame);
    EXPECT_TRUE(preferencesFrame->contains(alertFrame->center()))
        << "the import's alert is not over Preferences";
    expectFits(alert, QStringLiteral("import-alert"));
    ASSERT_TRUE(probe.writeLine("close"));

    // The tray menu's Connect submenu: the long name shortened in its middle, the submenu inside
    // the screen beside the menu.
    const QString icon = windowNamed(probe, QStringLiteral("QSystemTrayIconSys"));
    ASSERT_FALSE(icon.isEmpty()) << "no tray icon";
    const auto shown = [&] {
        return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                        QStringLiteral("--classname"), kProbeClass})
            .value_or(QString())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    const QStringList before = shown();
    ASSERT_TRUE(
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), icon, QStringLiteral("8"),
                 QStringLiteral("8"), QStringLiteral("click"), QStringLiteral("1")}));
    ASSERT_TRUE(eventually([&] { return shown().size() > before.size(); }));
    const qsizetype withMenu = shown().size();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Right")}));
    ASSERT_TRUE(eventually([&] { return shown().size() > withMenu; }));
    const QStringList items =
        probe.lastLineStartingWith(QStringLiteral("CONNECT ")).split(QLatin1Char('|'));
    const auto longItem = std::find_if(items.cbegin(), items.cend(), [](const QString& item) {
        return item.startsWith(QStringLiteral("Connect Head Office Frankfurt"));
    });
    ASSERT_NE(longItem, items.cend()) << items.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(longItem->contains(QChar(0x2026)) &&
                longItem->endsWith(QStringLiteral("Head Offic")))
        << "not shortened in its middle: " << longItem->toStdString();
    ASSERT_TRUE(m_session.screenshot(screenshots() + QStringLiteral("/tray-menu.png")));
    for (const QString& window : shown()) {
        if (before.contains(window)) {
            continue;
        }
        // Menus are not framed: their own place is where they show.
        const auto place =
            xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
        ASSERT_TRUE(place.has_value());
        QHash<QString, int> values;
        for (const QString& line : place->split(QLatin1Char('\n'))) {
            values.insert(line.section(QLatin1Char('='), 0, 0),
                          line.section(QLatin1Char('='), 1).toInt());
        }
        const QRect menu(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                         values.value(QStringLiteral("WIDTH")),
                         values.value(QStringLiteral("HEIGHT")));
        EXPECT_TRUE(QRect(0, 0, 1024, 768).contains(menu))
            << "a menu at " << menu.x() << "," << menu.y() << " " << menu.width() << "x"
            << menu.height() << " leaves the screen";
        EXPECT_LE(menu.width(), 1024 / 2) << "a menu wider than half the screen";
    }
    ASSERT_TRUE(
        xdotool({QStringLiteral("key"), QStringLiteral("Escape"), QStringLiteral("Escape")}));
}

} // namespace
