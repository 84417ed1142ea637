// The process table: what /proc tells of a process, and signals that only reach the one meant.
#include "framework/platform/process/QFProcessTable.h"

#include "framework/platform/process/QFProcfsText.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

TEST(QFProcessTableTest, TheEffectiveUserIdIsTheSecondOfFour) {
    struct Case {
        const char* name;
        QByteArray status;
        std::optional<quint32> uid;
    };
    // The kernel lists the real, effective, saved and file system ids in that order. In the first
    // case the real id is 1000 and the effective one 0, so reading the wrong column shows. Two ids
    // are refused although the second is there, and "Uid:" counts only at the start of a line.
    const Case cases[] = {
        {"set-user-id program", "Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n", 0u},
        {"plain", "Uid:\t65534\t65534\t65534\t65534\n", 65534u},
        {"too few ids", "Uid:\t1000\t0\n", std::nullopt},
        {"not a number", "Uid:\t1000\tx\t0\t0\n", std::nullopt},
        {"no Uid line", "Name:\tUid:\t1\t2\t3\t4\n", std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto uid = QFProcfsText::effectiveUserId(testCase.status);
        ASSERT_EQ(uid.ok(), testCase.uid.has_value());
        if (testCase.uid) {
            EXPECT_EQ(uid.value(), *testCase.uid);
        }
    }
}

TEST(QFProcessTableTest, OwnRecordNamesProgramAndAccount) {
    const auto self = QFProcessTable::process(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->userId, ::geteuid());
    EXPECT_FALSE(self->userName.isEmpty());
    EXPECT_EQ(self->executable, QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    // Process id 0 has no entry in /proc, so there is no record.
    EXPECT_FALSE(QFProcessTable::process(0));
}

TEST(QFProcessTableTest, ASignalForAProcessThatChangedIsNotSent) {
    auto self = QFProcessTable::process(::getpid());
    ASSERT_TRUE(self);
    // Only the program path is altered; the process id is that of this live process. The ESRCH
    // below therefore comes from comparing the record with the running process, not from a missing
    // one.
    self->executable = QStringLiteral("/usr/bin/another-program");
    const auto refused = QFProcessTable::signalProcess(*self, 0);
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().code, ESRCH);
    // A fresh record is needed, since the altered one would be refused again.
    self = QFProcessTable::process(::getpid());
    EXPECT_TRUE(QFProcessTable::signalProcess(*self, 0).ok()) << "signal 0 only checks";
}

} // namespace
