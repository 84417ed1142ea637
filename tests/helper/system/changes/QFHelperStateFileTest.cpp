/** @brief The helper's state records: read only from its own files, never written through. */
#include "helper/system/changes/QFHelperStateFile.h"

#include "framework/core/propertylists/QFPropertyList.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/files/UntrustedItem.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// The records tell the helper which routes to delete and put back as root at its next start. A
// folder that others could write once may have left anything at a record's name: the helper takes
// none of it (the record is then empty), never waits on it, and its next write puts a file of
// its own in the folder without writing through what stood there.
TEST(QFHelperStateFileTest, RecordsComeOnlyFromFilesOfRootsOwnAndAreNeverWrittenThrough) {
    REQUIRE_ROOT() << "needs root to make files of other users";
    const TemporaryRoot root;
    const QString path = QFHelperChangeRecord::path();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    // A record that would have the helper delete the host's default route.
    const QVariantMap planted{{s("Routes"), QVariantList{QVariantList{s("delete"), s("default")}}}};
    const QByteArray plantedBytes =
        QFPropertyList::serialize(planted, QFPropertyList::Format::Binary).value();
    const QVariantMap ours{
        {s("Routes"), QVariantList{QVariantList{s("delete"), s("-host"), s("192.0.2.1")}}}};
    for (const UntrustedItem::Kind kind : UntrustedItem::kAll) {
        QFile::remove(path + s(".untrusted"));
        {
            const UntrustedItem item(kind, path, root.file(s("elsewhere")), plantedBytes);
            SCOPED_TRACE(item.name().toStdString() + ", read");
            ASSERT_EQ(item.failure(), QString());
            QVariantMap read;
            EXPECT_TRUE(endsWithin(
                10s, [&] { read = QFHelperStateFile::read(path, s("test")); }, item));
            EXPECT_EQ(read, QVariantMap());
            EXPECT_TRUE(item.wasSetAside());
            EXPECT_TRUE(item.leftOutsideAlone());
        }
        QFile::remove(path + s(".untrusted"));
        const UntrustedItem item(kind, path, root.file(s("elsewhere")), plantedBytes);
        SCOPED_TRACE(item.name().toStdString() + ", write");
        ASSERT_EQ(item.failure(), QString());
        EXPECT_TRUE(QFHelperStateFile::write(path, ours).ok());
        EXPECT_TRUE(item.leftOutsideAlone());
        EXPECT_TRUE(isRootsOwnFile(path, 0600));
        EXPECT_EQ(QFHelperStateFile::read(path, s("test")), ours);
        EXPECT_TRUE(QFHelperStateFile::write(path, {}).ok());
        EXPECT_FALSE(QFileInfo::exists(path)) << "an empty record is no file";
    }
}

} // namespace
