// Reordering the Connections pane's list with the mouse, in a real X session (Xvfb and openbox):
// the pane runs in a program of its own (the probe) on the session's display; xdotool presses,
// drags and releases as a user would, and the probe reports the tree's order. Skips where the X
// tools are not installed.
#include "tests/app/interface/XSession.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPoint>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::SessionProgram;

class ConnectionsDragXSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = xsession::missingTool(
                {QStringLiteral("Xvfb"), QStringLiteral("openbox"), QStringLiteral("xdotool")})) {
            GTEST_SKIP() << missing->toStdString()
                         << " is not installed (scripts/packages/desktop.txt)";
        }
        m_environment = xsession::environmentUnder(m_root.path());
        const char* const names[] = {"Alpha", "Beta", "Gamma"};
        for (int index = 0; index < 3; ++index) {
            const QString profile =
                m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/%1").arg(index + 1));
            QDir().mkpath(profile);
            QFile file(profile + QStringLiteral("/config.conf"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("#tolvane protocol ostrellessl\n#tolvane name ") + names[index] +
                       "\nremote 198.18.7.1\n");
        }
    }

    TemporaryRoot m_root;
    QProcessEnvironment m_environment;
    xsession::XSession m_session{m_environment};
};

TEST_F(ConnectionsDragXSessionTest, DraggingARowWithTheMouseMovesTheConnection) {
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    SessionProgram probe(QString::fromLatin1(PATHMOOR_CONNECTIONS_PANE_PROBE), {}, m_environment);
    ASSERT_TRUE(eventually([&] {
        return !probe.lastLineStartingWith(QStringLiteral("EMPTY ")).isEmpty();
    })) << (probe.running() ? "running, " : "ended, ")
        << "output:\n"
        << probe.lines().join(QLatin1Char('\n')).toStdString() << "\nerrors:\n"
        << probe.errors().toStdString();
    const QStringList before =
        probe.lastLineStartingWith(QStringLiteral("ORDER ")).split(QLatin1Char('|'));
    ASSERT_EQ(before.size(), 3) << probe.lines().join(QLatin1Char('\n')).toStdString();
    const QString first = before.constFirst();
    QHash<QString, QPoint> rows;
    for (const QString& line : probe.lines()) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() == 4 && parts.first() == QStringLiteral("ROW")) {
            rows.insert(parts.at(1), QPoint(parts.at(2).toInt(), parts.at(3).toInt()));
        }
    }
    ASSERT_TRUE(rows.contains(first)) << probe.lines().join(QLatin1Char('\n')).toStdString();
    const QStringList empty =
        probe.lastLineStartingWith(QStringLiteral("EMPTY ")).split(QLatin1Char(' '));
    const QPoint below(empty.value(0).toInt(), empty.value(1).toInt());

    QString window;
    ASSERT_TRUE(eventually([&] {
        window = m_session.visibleWindow(QStringLiteral("connections_pane_probe"));
        return !window.isEmpty();
    })) << "no pane window";

    // Press on the first row, move past the drag distance in small steps, release in the empty
    // space below the rows: the connection goes to the end of the top level.
    const QPoint from = rows.value(first);
    QStringList gesture{
        QStringLiteral("mousemove"), QStringLiteral("--window"), window,
        QString::number(from.x()),   QString::number(from.y()),  QStringLiteral("mousedown"),
        QStringLiteral("1")};
    for (int step = 1; step <= 8; ++step) {
        const QPoint at = from + (below - from) * step / 8;
        gesture << QStringLiteral("sleep") << QStringLiteral("0.1") << QStringLiteral("mousemove")
                << QStringLiteral("--window") << window << QString::number(at.x())
                << QString::number(at.y());
    }
    gesture << QStringLiteral("sleep") << QStringLiteral("0.3") << QStringLiteral("mouseup")
            << QStringLiteral("1");
    ASSERT_TRUE(m_session.xdotool(gesture));
    const QStringList after = before.mid(1) + QStringList{first};
    EXPECT_TRUE(eventually([&] {
        return probe.lastLineStartingWith(QStringLiteral("ORDER ")) == after.join(QLatin1Char('|'));
    })) << probe.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(probe.running());
}

} // namespace
