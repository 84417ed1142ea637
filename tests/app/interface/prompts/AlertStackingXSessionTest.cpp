// Every alert opens above the window it belongs to and is answered where the user sees it, in a
// real X session (Xvfb and openbox): the crash report window's failed send, and a refused login
// over the details window, also while the user is in another program. The window manager's stacking
// order says which window is above which, and a click at the alert's button, where the user sees
// it, must answer it. Skips where the X tools are not installed.
#include "tests/app/interface/XSession.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::SessionProgram;

struct AlertCase {
    const char* name;
    const char* scenario;
    const char* owner;  ///< the object name of the window the alert belongs to
    const char* answer; ///< the line the probe gives once the alert is answered
    bool elsewhere;     ///< the user is in another program when the alert opens
};

const AlertCase kAlerts[] = {
    {"crash", "crash", "CrashReportWindow", "CRASH SendFailed", false},
    {"details", "details", "DetailsWindow", "ALERT 1000", false},
    // The details window stays in front of other programs' windows; the user is in one of them.
    {"detailsWhileElsewhere", "details", "DetailsWindow", "ALERT 1000", true},
};

/// A window the probe reported: where its lines begin, and its title.
struct Reported {
    qsizetype shownAt = -1;
    QString title;
};

/// The window named `name` (object name, or else class) the probe reported first (its "SHOWN"
/// line comes right before its first "XID" line); none yet when it reported none.
std::optional<Reported> reportedWindow(const QStringList& lines, const QString& name) {
    const QString id = QStringLiteral("XID %1 ").arg(name);
    for (qsizetype index = 1; index < lines.size(); ++index) {
        if (lines.at(index).startsWith(id) &&
            lines.at(index - 1).startsWith(QLatin1String("SHOWN "))) {
            return Reported{index - 1, lines.at(index - 1).mid(6)};
        }
    }
    return std::nullopt;
}

/// The X window of the window named `name` now: the probe says it again when it is made anew.
quint64 windowId(const QStringList& lines, const QString& name) {
    const QString id = QStringLiteral("XID %1 ").arg(name);
    quint64 window = 0;
    for (const QString& line : lines) {
        if (line.startsWith(id)) {
            window = line.mid(id.size()).toULongLong();
        }
    }
    return window;
}

/// The screen centre of the button `name` (or, without a name, the last button) of `window`.
std::optional<QPoint> buttonOf(const QStringList& lines, const Reported& window,
                               const QString& name = {}) {
    std::optional<QPoint> found;
    const QString prefix = QStringLiteral("BUTTON %1 ").arg(window.title);
    for (qsizetype index = window.shownAt; index < lines.size(); ++index) {
        if (!lines.at(index).startsWith(prefix)) {
            continue;
        }
        const QStringList words = lines.at(index).mid(prefix.size()).split(QLatin1Char(' '));
        if (words.size() >= 3 && (name.isEmpty() || words.at(words.size() - 3) == name)) {
            found = QPoint(words.at(words.size() - 2).toInt(), words.last().toInt());
        }
    }
    return found;
}

class AlertStackingXSessionTest : public ::testing::TestWithParam<AlertCase> {
protected:
    void SetUp() override {
        if (const auto missing =
                xsession::missingTool({QStringLiteral("Xvfb"), QStringLiteral("openbox"),
                                       QStringLiteral("xdotool"), QStringLiteral("xprop")})) {
            GTEST_SKIP() << missing->toStdString()
                         << " is not installed (scripts/packages/desktop.txt)";
        }
        m_environment = xsession::environmentUnder(m_root.path());
    }

    /// The application's windows as the window manager stacks them, the lowest first.
    QList<quint64> stacking() const {
        QProcess xprop;
        xprop.setProcessEnvironment(m_environment);
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
        if (!xprop.waitForFinished(10000)) {
            return {};
        }
        // "_NET_CLIENT_LIST_STACKING(WINDOW): window id # 0x400003, 0x400010"
        const QString output = QString::fromUtf8(xprop.readAllStandardOutput());
        QList<quint64> windows;
        for (const QString& word : output.section(QLatin1Char('#'), 1).split(QLatin1Char(','))) {
            bool number = false;
            const quint64 window = word.trimmed().toULongLong(&number, 16);
            if (number) {
                windows.append(window);
            }
        }
        return windows;
    }
    bool isAbove(quint64 upper, quint64 lower) const {
        const QList<quint64> order = stacking();
        return order.contains(upper) && order.contains(lower) &&
               order.indexOf(upper) > order.indexOf(lower);
    }
    /// What xprop says of `property` of `window`; empty when it could not be read.
    QString property(quint64 window, const QString& name) const {
        QProcess xprop;
        xprop.setProcessEnvironment(m_environment);
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-id"), QString::number(window), name});
        if (!xprop.waitForFinished(10000) || xprop.exitCode() != 0) {
            return {};
        }
        return QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    }
    bool click(QPoint at) const {
        return m_session
            .xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                      QStringLiteral("click"), QStringLiteral("1")})
            .has_value();
    }

    TemporaryRoot m_root;
    QProcessEnvironment m_environment;
    xsession::XSession m_session{m_environment};
};

TEST_P(AlertStackingXSessionTest, TheAlertOpensAboveItsWindowAndAClickThereAnswersIt) {
    const AlertCase alert = GetParam();
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    SessionProgram probe(QString::fromLatin1(PATHMOOR_ALERT_STACKING_PROBE),
                         {QString::fromLatin1(alert.scenario)}, m_environment);
    const auto output = [&] { return probe.transcript(); };
    std::optional<Reported> owner;
    ASSERT_TRUE(eventually([&] {
        return (owner = reportedWindow(probe.lines(), QString::fromLatin1(alert.owner)))
            .has_value();
    })) << output();

    // The user gets the alert as they would: the crash window's Send, or a refused login.
    if (alert.scenario == std::string("crash")) {
        // The report window takes clicks once it has been on screen a moment.
        ASSERT_TRUE(eventually([&] {
            return probe.lines().contains(QStringLiteral("ARMED ") + owner->title);
        })) << output();
        const auto send = buttonOf(probe.lines(), *owner, QStringLiteral("sendReportButton"));
        ASSERT_TRUE(send.has_value()) << output();
        ASSERT_TRUE(click(*send));
    }
    std::unique_ptr<SessionProgram> notes;
    QString notesWindow;
    if (alert.elsewhere) {
        notes =
            std::make_unique<SessionProgram>(QString::fromLatin1(PATHMOOR_PROMPT_RACE_PROBE),
                                             QStringList{QStringLiteral("notes")}, m_environment);
        ASSERT_TRUE(
            eventually([&] { return notes->lines().contains(QStringLiteral("SHOWN Notes")); }));
        notesWindow = m_session.visibleWindow(QStringLiteral("prompt_race_probe"));
        ASSERT_TRUE(m_session.xdotool(
            {QStringLiteral("windowactivate"), QStringLiteral("--sync"), notesWindow}));
    }
    if (alert.scenario != std::string("crash")) {
        ASSERT_TRUE(probe.writeLine("GO"));
    }
    std::optional<Reported> box;
    ASSERT_TRUE(eventually([&] {
        return (box = reportedWindow(probe.lines(), QStringLiteral("QMessageBox"))).has_value();
    })) << output();

    EXPECT_TRUE(eventually(
        [&] {
            const QStringList lines = probe.lines();
            return isAbove(windowId(lines, QStringLiteral("QMessageBox")),
                           windowId(lines, QString::fromLatin1(alert.owner)));
        },
        10s))
        << "the alert is below the window it belongs to\n"
        << output();
    if (alert.elsewhere) {
        // It waits beside the other program's window without taking its keyboard.
        EXPECT_EQ(m_session.xdotool({QStringLiteral("getactivewindow")}), notesWindow);
    }
    // Answered with a click at its button, once it takes clicks. (Its window may have the
    // alert's title too: each window titled so has taken clicks by then.)
    ASSERT_TRUE(eventually([&] {
        const QStringList lines = probe.lines();
        return lines.count(QStringLiteral("ARMED ") + box->title) >=
               lines.count(QStringLiteral("SHOWN ") + box->title);
    })) << output();
    const auto ok = buttonOf(probe.lines(), *box);
    ASSERT_TRUE(ok.has_value()) << output();
    ASSERT_TRUE(click(*ok));
    EXPECT_TRUE(
        eventually([&] { return probe.lines().contains(QString::fromLatin1(alert.answer)); }, 20s))
        << output();
}

TEST_F(AlertStackingXSessionTest, TheLogsSaveDialogOpensAboveTheDetailsWindowAndHoldsIt) {
    // The window stays in front of other windows (DetailsOnTop, on by default): its save dialog
    // must come above it, bound to it as a sheet is, or the user never sees it.
    const QString profile = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
    ASSERT_TRUE(QDir().mkpath(profile));
    QFile file(profile + QStringLiteral("/config.conf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#tolvane name Office\nremote 198.18.7.1\n");
    file.close();
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    SessionProgram probe(QString::fromLatin1(PATHMOOR_ALERT_STACKING_PROBE),
                         {QStringLiteral("save")}, m_environment);
    const auto output = [&] { return probe.transcript(); };
    const QString owner = QStringLiteral("DetailsWindow");
    std::optional<Reported> details;
    ASSERT_TRUE(eventually([&] {
        return (details = reportedWindow(probe.lines(), owner)).has_value();
    })) << output();
    ASSERT_TRUE(eventually([&] {
        return probe.lines().contains(QStringLiteral("ARMED ") + details->title);
    })) << output();
    const auto save = buttonOf(probe.lines(), *details, QStringLiteral("saveLogButton"));
    ASSERT_TRUE(save.has_value()) << output();
    ASSERT_TRUE(click(*save));

    std::optional<Reported> dialog;
    ASSERT_TRUE(eventually([&] {
        return (dialog = reportedWindow(probe.lines(), QStringLiteral("QFileDialog"))).has_value();
    })) << "no save dialog\n"
        << output();
    const quint64 detailsWindow = windowId(probe.lines(), owner);
    const quint64 dialogWindow = windowId(probe.lines(), QStringLiteral("QFileDialog"));
    EXPECT_TRUE(eventually([&] { return isAbove(dialogWindow, detailsWindow); }, 10s))
        << "the save dialog is below the details window\n"
        << output();
    // Bound to the window, as a sheet is: the window manager keeps it with its window, and the
    // window takes no input while it is open.
    const QString transientFor = property(dialogWindow, QStringLiteral("WM_TRANSIENT_FOR"));
    EXPECT_TRUE(transientFor.endsWith(QStringLiteral("0x") + QString::number(detailsWindow, 16)))
        << transientFor.toStdString();
    EXPECT_TRUE(property(dialogWindow, QStringLiteral("_NET_WM_STATE"))
                    .contains(QStringLiteral("_NET_WM_STATE_MODAL")));

    // The user cancels it where it is.
    ASSERT_TRUE(m_session.xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                   QString::number(dialogWindow)}));
    ASSERT_TRUE(m_session.xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    EXPECT_TRUE(
        eventually([&] { return probe.lines().contains(QStringLiteral("SAVE ENDED")); }, 20s))
        << output();
}

INSTANTIATE_TEST_SUITE_P(Owners, AlertStackingXSessionTest, ::testing::ValuesIn(kAlerts),
                         [](const ::testing::TestParamInfo<AlertCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
