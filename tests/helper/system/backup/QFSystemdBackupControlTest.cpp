/** @brief Tests of the systemd backup backend against the host's own systemd. */
#include "helper/system/backup/QFSystemdBackupControl.h"

#include "helper/system/QFHelperUtilities.h"
#include "tests/support/TestText.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <unistd.h>

namespace {

const QString kSystemctl = s("/usr/bin/systemctl");

QString unitState(const QString& unit) {
    const auto lines =
        QFHelperUtilities::runTaskAndReturnOutput(kSystemctl, {s("is-active"), s("--"), unit});
    return lines && !lines->isEmpty() ? lines->first() : QString();
}

/// Transient units of the host's systemd, stopped with the object: `held`, a service that stays
/// active once its program has ended, and `holder`, whose dependency keeps `held` loaded while
/// it is stopped (systemd drops a stopped transient unit at once, which could then not be
/// started again).
class TransientUnits {
public:
    TransientUnits()
        : m_held(s("pathmoor-backup-test-%1-held.service").arg(::getpid())),
          m_holder(s("pathmoor-backup-test-%1-holder.service").arg(::getpid())) {}
    ~TransientUnits() {
        QFHelperUtilities::runTask(kSystemctl, {s("stop"), s("--"), m_holder, m_held});
        QFHelperUtilities::runTask(kSystemctl, {s("reset-failed"), s("--"), m_holder, m_held});
    }
    TransientUnits(const TransientUnits&) = delete;
    TransientUnits& operator=(const TransientUnits&) = delete;

    bool start() const {
        const QString run = s("/usr/bin/systemd-run");
        return QFHelperUtilities::runTask(run, {s("--unit=") + m_held, s("--property"),
                                                s("RemainAfterExit=yes"), s("/bin/true")}) == 0 &&
               QFHelperUtilities::runTask(run, {s("--unit=") + m_holder, s("--property"),
                                                s("Wants=") + m_held, s("/bin/sleep"), s("600")}) ==
                   0;
    }

    QString held() const { return m_held; }
    /// A name systemd does not know: "inactive" to is-active, and a start of it would fail.
    QString unknown() const { return QString(m_held).replace(s("-held"), s("-off")); }

private:
    const QString m_held;
    const QString m_holder;
};

} // namespace

TEST(QFSystemdBackupControlLiveTest, TheHostsSystemdStopsAndStartsOnlyTheRunningUnit) {
    REQUIRE_ROOT() << "needs root to run units of the host's systemd";
    if (!QFileInfo(s("/run/systemd/system")).isDir()) {
        GTEST_SKIP() << "systemd is not the init system here (no /run/systemd/system): no units "
                        "to stop and start";
    }
    TransientUnits units;
    ASSERT_TRUE(units.start());
    ASSERT_EQ(unitState(units.held()), s("active"));
    QFSystemdBackupControl control({units.held(), units.unknown()}, kSystemctl);

    const QFBackupControl::Run pause = control.pause();
    EXPECT_TRUE(pause.started);
    EXPECT_EQ(pause.exitStatus, 0) << pause.output.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(unitState(units.held()), s("inactive"));

    const QFBackupControl::Run resume = control.resume();
    EXPECT_TRUE(resume.started);
    EXPECT_EQ(resume.exitStatus, 0) << resume.output.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(unitState(units.held()), s("active"));
    EXPECT_EQ(unitState(units.unknown()), s("inactive"));
}
