// The connection manager's folder import and its application of update packages, on a data
// folder of the test's own: the tree the folders become, bundles, hostile names, and which
// connections an update replaces.
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/import/ProfileFolderListing.h"
#include "app/core/menu/MenuObject.h"
#include "framework/config/QFVPNConfiguration.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/import/ImportTestFixture.h"
#include "tests/app/core/menu/StoredTreeEntry.h"

#include <QDirIterator>

#include <future>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// Lays packages of profiles on disk, lets the manager import them or apply them as an update, and
// compares the menu tree that results, written out as text. State lives in the profile folders and
// in the ConnectionOrder preference; reload() builds a manager and its tree from both, so it has
// to follow a change to either. Updates run on a second thread while the test's thread serves
// events. The profiles come from this function, which puts extra straight before the remote line,
// so extra must end with a newline.
QByteArray vendorProfile(const QString& name, const QByteArray& extra = {}) {
    return "#tolvane protocol ostrellessl\n#tolvane name " + name.toUtf8() + "\n" + extra +
           "remote vpn.example.test\n";
}

class ConnectionFolderImportTest : public ImportTestFixture {
public: // the cases' lambdas lay their files through these
    using ImportTestFixture::writeFile;
    /// A fresh manager over the profiles on disk, with its tree built.
    void reload() {
        // The manager is replaced, not refreshed, so shared pointers to connections of the old one
        // no longer describe the current state.
        m_manager = VPNConnectionManager::manager();
        m_tree = m_manager->createMenuStructure(nullptr, nullptr, nullptr, nullptr);
    }
    /// Stores a vendor profile `id` named `name` directly in the data folder.
    void storeProfile(const QString& id, const QString& name, bool autoupdate) {
        // The folder's name is the id; the display name stands only in the profile's text.
        QDir().mkpath(m_profiles + QLatin1Char('/') + id);
        QFile file(m_profiles + QLatin1Char('/') + id + QStringLiteral("/config.conf"));
        // In a helper an ASSERT leaves only the helper: the test is marked as failed but runs on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(vendorProfile(name, autoupdate ? "#tolvane autoupdate true\n" : ""));
    }
    /// The tree under `node` as text: connections by display name, folders as name[children].
    QString describe(const MenuObject& node) const {
        // Goes down folder by folder, so a folder W in the root with a connection A in it reads
        // W[A], and an empty folder reads W[].
        QStringList parts;
        for (const auto& child : node.getSubObjects()) {
            if (child->isFolder()) {
                parts.append(child->getName() + QLatin1Char('[') + describe(*child) +
                             QLatin1Char(']'));
            } else {
                // A leaf's own name is the connection's id, so the display name has to come from
                // the manager. An id the manager does not know is written with a question mark, as
                // in ?7, and makes the comparison fail visibly.
                const auto connection = m_manager->getConnectionById(child->getName());
                parts.append(connection ? connection->getName()
                                        : QStringLiteral("?") + child->getName());
            }
        }
        return parts.join(QStringLiteral(", "));
    }
    QString packageFile(const QString& relative, const QByteArray& text) {
        return writeFile(QStringLiteral("package/") + relative, text);
    }
    QString package() const { return m_root.file(QStringLiteral("files/package")); }

    std::shared_ptr<MenuObject> m_tree;
};

TEST_F(ConnectionFolderImportTest, FoldersBecomeTreeFoldersAndBundlesStayOneConnection) {
    struct Case {
        const char* name;
        // Writes the case's files into the package folder, which is empty when this is called.
        std::function<void(ConnectionFolderImportTest&)> lay;
        QString tree; ///< the root afterwards, which held X before
    };
    // Twenty levels, four more than are kept.
    const QString deepPath = QStringLiteral("d/").repeated(20);
    // Sixteen folders, each inside the one before. The innermost is empty, because the profile
    // lies below the cut.
    const QString deepTree = [] {
        QString tree;
        for (int level = 0; level < 16; ++level) {
            tree += QStringLiteral("d[");
        }
        return tree + QString(16, QLatin1Char(']'));
    }();
    const Case cases[] = {
        {"files and a folder keep the listing's order, before what was there",
         [](ConnectionFolderImportTest& t) {
             // Files and folders are listed together and without regard to case: Work comes
             // between a.conf and z.conf, where a comparison by character code would put it first.
             t.packageFile(QStringLiteral("a.conf"), vendorProfile(QStringLiteral("A")));
             t.packageFile(QStringLiteral("Work/w.ovpn"), vendorProfile(QStringLiteral("W")));
             t.packageFile(QStringLiteral("z.conf"), vendorProfile(QStringLiteral("Z")));
             t.packageFile(QStringLiteral("notes.txt"), "not a profile");
         },
         QStringLiteral("A, Work[W], Z, X")},
        {"nested folders",
         [](ConnectionFolderImportTest& t) {
             t.packageFile(QStringLiteral("outer/inner/deep.conf"),
                           vendorProfile(QStringLiteral("Deep")));
             t.packageFile(QStringLiteral("outer/o.conf"), vendorProfile(QStringLiteral("O")));
             // A folder with nothing in it still becomes a folder of the tree.
             QDir().mkpath(t.package() + QStringLiteral("/empty"));
         },
         QStringLiteral("empty[], outer[inner[Deep], O], X")},
        {"a profile folder joins the level it lies in",
         [](ConnectionFolderImportTest& t) {
             // The folder 5 does not appear in the tree. Because it holds a config.conf, its
             // connection and its subfolder both move up to the level where the folder lies.
             t.packageFile(QStringLiteral("5/config.conf"), vendorProfile(QStringLiteral("Five")));
             t.packageFile(QStringLiteral("5/sub/s.conf"), vendorProfile(QStringLiteral("S")));
         },
         QStringLiteral("Five, sub[S], X")},
        {"a *.tolv folder is one bundle, whatever else it holds",
         [](ConnectionFolderImportTest& t) {
             // Of all the profiles in a bundle only config.conf is taken; extra.conf and the inner
             // folder are not looked at as imports of their own.
             t.packageFile(QStringLiteral("office.tolv/config.conf"),
                           vendorProfile(QStringLiteral("Office"),
                                         "#tolvane preconnectscript preconnectscript.scpt\n"));
             t.packageFile(QStringLiteral("office.tolv/preconnectscript.scpt"), "echo pre\n");
             t.packageFile(QStringLiteral("office.tolv/extra.conf"),
                           vendorProfile(QStringLiteral("Extra")));
             t.packageFile(QStringLiteral("office.tolv/inner/i.conf"),
                           vendorProfile(QStringLiteral("Inner")));
         },
         QStringLiteral("Office, X")},
        {"a *.tolv folder without its profile imports nothing",
         [](ConnectionFolderImportTest& t) {
             // Unlike an ordinary folder, a bundle without config.conf does not even leave an
             // empty folder in the tree, and its other.conf is not taken instead.
             t.packageFile(QStringLiteral("broken.tolv/other.conf"),
                           vendorProfile(QStringLiteral("Other")));
         },
         QStringLiteral("X")},
        {"hostile names, links and special files",
         [](ConnectionFolderImportTest& t) {
             // A name starting with a dot is passed over, although the profile inside is a good
             // one.
             t.packageFile(QStringLiteral(".hidden.conf"), vendorProfile(QStringLiteral("Hidden")));
             // A placeholder and tags in a folder's name must come through unchanged, as must the
             // line break in the next one.
             t.packageFile(QStringLiteral("%1 & <b>/n.conf"), vendorProfile(QStringLiteral("N")));
             t.packageFile(QStringLiteral("line\nbreak/l.conf"),
                           vendorProfile(QStringLiteral("L")));
             // A folder may be named like a profile: x.conf is entered as a folder and keeps its
             // full name.
             t.packageFile(QStringLiteral("x.conf/y.conf"), vendorProfile(QStringLiteral("Y")));
             const QString outside =
                 t.writeFile(QStringLiteral("outside.conf"), vendorProfile(QStringLiteral("Out")));
             // None of the three links shows up in the expected tree. Following loop would lead
             // back into the package without end, and outside.conf would bring in a file that is
             // not part of it. The named pipe is left out as well; opening one for reading waits
             // until somebody writes to it.
             QFile::link(outside, t.package() + QStringLiteral("/outside.conf"));
             QFile::link(t.package(), t.package() + QStringLiteral("/loop"));
             QFile::link(t.package() + QStringLiteral("/x.conf"),
                         t.package() + QStringLiteral("/linked.tolv"));
             ::mkfifo((t.package() + QStringLiteral("/pipe.conf")).toLocal8Bit().constData(), 0600);
         },
         QStringLiteral("%1 & <b>[N], line\nbreak[L], x.conf[Y], X")},
        {"folders nested deeper than sixteen are left out",
         [deepPath](ConnectionFolderImportTest& t) {
             t.packageFile(deepPath + QStringLiteral("deep.conf"),
                           vendorProfile(QStringLiteral("TooDeep")));
         },
         deepTree + QStringLiteral(", X")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so each has to clear what the one before left in the data
        // folder, the package and the stored order.
        QDir(m_data).removeRecursively();
        QDir(package()).removeRecursively();
        QDir().mkpath(package());
        QFPreferences::userPreferences()->setObject(QVariantList(),
                                                    QStringLiteral("ConnectionOrder"));
        storeProfile(QStringLiteral("1"), QStringLiteral("X"), false);
        // Comes after the profile X is stored, since the new manager must find it, and before the
        // import, which needs the tree.
        reload();
        c.lay(*this);

        m_manager->importFolder(package(), m_tree);
        EXPECT_EQ(describe(*m_tree), c.tree);
        // Every imported profile is marked for the update feed; only the existing one is not.
        for (const auto& connection : m_manager->connections()) {
            // The packages do not set autoupdate themselves, so a value of true can only have been
            // added by the import. X was there before and stays without it, which reads as an
            // empty string.
            EXPECT_EQ(connection->getVPNConfiguration().getFirstParameterForMetaCommand(
                          QStringLiteral("autoupdate")),
                      connection->getName() == QStringLiteral("X") ? QString()
                                                                   : QStringLiteral("true"))
                << connection->getName().toStdString();
        }
        // The stored order is the tree.
        EXPECT_EQ(QFPreferences::userPreferences()->arrayForKey(QStringLiteral("ConnectionOrder")),
                  std::optional<QVariantList>(m_tree->generatePreference()));
    }
}

TEST_F(ConnectionFolderImportTest, ABundlesScriptIsCopiedAndNothingOutsideItIsTaken) {
    reload();
    // Lies outside the bundle, and the profile names it by its absolute path. It does exist, so
    // the script line cannot be dropped merely for a missing file.
    const QString secret = writeFile(QStringLiteral("secret.txt"), "the user's own file\n");
    packageFile(QStringLiteral("office.tolv/config.conf"),
                vendorProfile(QStringLiteral("Office"),
                              "#tolvane preconnectscript pre.scpt\n#tolvane connectedscript " +
                                  secret.toUtf8() + "\n"));
    packageFile(QStringLiteral("office.tolv/pre.scpt"), "echo pre\n");
    // No tree is passed here, and the connection is looked up through the manager instead.
    m_manager->importFolder(package());
    const auto office = m_manager->getConnectionByDisplayName(QStringLiteral("Office"));
    ASSERT_TRUE(office);
    const QString folder = office->getVPNConfiguration().getSavePathParentDirectory();
    // The copy gets a fixed name taken from the command, and the profile's line is rewritten to
    // match, so pre.scpt is no longer mentioned.
    EXPECT_EQ(readFile(folder + QStringLiteral("/preconnectscript.scpt")),
              QStringLiteral("echo pre\n"));
    EXPECT_EQ(office->getVPNConfiguration().getFirstParameterForMetaCommand(
                  QStringLiteral("preconnectscript")),
              QStringLiteral("preconnectscript.scpt"));
    // The line for the outside file is removed altogether, and no copy of the file is made.
    EXPECT_FALSE(
        office->getVPNConfiguration().metaCommandExists(QStringLiteral("connectedscript")));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/connectedscript.scpt")));
}

class ConnectionUpdateRunTest : public ConnectionFolderImportTest {
public:
    /// The update run on a thread of its own, as the feed runs it, while this thread serves the
    /// main-thread hops; its answer.
    bool runUpdate(const QString& folder) {
        // The update needs the main thread for some of its steps, so it cannot run on that thread
        // and be waited for there.
        auto run = std::async(std::launch::async, [this, folder] {
            return m_manager->processUpdatedConnections(folder);
        });
        // EXPECT and not ASSERT, because ASSERT can be used only in functions that return nothing.
        EXPECT_TRUE(eventuallyServingEvents(
            [&] { return run.wait_for(0ms) == std::future_status::ready; }, 20s));
        return run.get();
    }
    /// Root: Keep, Old*, B[A[Lone*]], C[Shared*, Mine]; * marked for automatic update.
    void layConnections() {
        storeProfile(QStringLiteral("1"), QStringLiteral("Keep"), false);
        storeProfile(QStringLiteral("2"), QStringLiteral("Old"), true);
        storeProfile(QStringLiteral("3"), QStringLiteral("Lone"), true);
        storeProfile(QStringLiteral("4"), QStringLiteral("Shared"), true);
        storeProfile(QStringLiteral("5"), QStringLiteral("Mine"), false);
        // A stored leaf names its connection by id; a stored folder has its display name and its
        // children.
        const auto item = [](const QString& id) {
            return storedTreeEntry(QStringLiteral("ostrellessl"), id);
        };
        const auto folder = [](const QString& name, const QVariantList& children) {
            return storedTreeEntry(QStringLiteral("folder"), name, children);
        };
        // The order must be stored before reload(), which builds the tree from it.
        QFPreferences::userPreferences()->setObject(
            QVariantList{item(QStringLiteral("1")), item(QStringLiteral("2")),
                         folder(QStringLiteral("B"),
                                {folder(QStringLiteral("A"), {item(QStringLiteral("3"))})}),
                         folder(QStringLiteral("C"),
                                {item(QStringLiteral("4")), item(QStringLiteral("5"))})},
            QStringLiteral("ConnectionOrder"));
        reload();
        // Stops a wrong starting tree here, before it can pass for a fault of the update.
        ASSERT_EQ(describe(*m_tree), QStringLiteral("Keep, Old, B[A[Lone]], C[Shared, Mine]"));
    }
    QString backup() const { return m_data + QStringLiteral("/AutoUpdateBackup"); }
};

TEST_F(ConnectionUpdateRunTest, OnlyTheMarkedConnectionsAreReplacedByThePackage) {
    layConnections();
    // This profile brings its own mark. The next two do not, and get it when they are imported.
    packageFile(QStringLiteral("B/A/lone.conf"),
                vendorProfile(QStringLiteral("Lone"), "#tolvane autoupdate true\n"));
    packageFile(QStringLiteral("C/shared.conf"), vendorProfile(QStringLiteral("Shared")));
    packageFile(QStringLiteral("new.conf"), vendorProfile(QStringLiteral("New")));

    EXPECT_TRUE(runUpdate(package()));
    // The lone connection took its two folders with it; the package's tree takes their place.
    EXPECT_EQ(describe(*m_tree), QStringLiteral("B[A[Lone]], C[Shared], New, Keep, C[Mine]"));
    // Lone, Shared and New from the package, Keep and Mine from before.
    EXPECT_EQ(m_manager->connectionCount(), 5);
    // The three marked connections, saved under their old ids with their old text. The unmarked
    // Keep, id 1, has no backup.
    for (const QString& id : {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")}) {
        EXPECT_EQ(readFile(backup() + QLatin1Char('/') + id + QStringLiteral("/config.conf"))
                      .contains(QStringLiteral("autoupdate true")),
                  true)
            << "backed up: " << id.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(backup() + QStringLiteral("/1")));
    for (const QString& kept : {QStringLiteral("Keep"), QStringLiteral("Mine")}) {
        // Looked up again by name, to see that the run did not mark the user's own connections.
        const auto connection = m_manager->getConnectionByDisplayName(kept);
        ASSERT_TRUE(connection) << kept.toStdString();
        EXPECT_FALSE(
            connection->getVPNConfiguration().metaCommandExists(QStringLiteral("autoupdate")));
    }
    EXPECT_EQ(QFPreferences::userPreferences()->arrayForKey(QStringLiteral("ConnectionOrder")),
              std::optional<QVariantList>(m_tree->generatePreference()));

    // A second run replaces the package's own connections, and only those.
    QDir(package()).removeRecursively();
    packageFile(QStringLiteral("only.conf"), vendorProfile(QStringLiteral("Only")));
    EXPECT_TRUE(runUpdate(package()));
    // New came without a mark in its file but was marked on import, so it goes now, like Lone and
    // Shared. The folders that held only such connections go too, while the C with Mine stays.
    EXPECT_EQ(describe(*m_tree), QStringLiteral("Only, Keep, C[Mine]"));
}

TEST_F(ConnectionUpdateRunTest, ARunThatCannotGoOnTouchesNothing) {
    struct Case {
        const char* name;
        std::function<void(ConnectionUpdateRunTest&)> prepare;
    } const cases[] = {
        {"a package without a profile",
         [](ConnectionUpdateRunTest& t) {
             // Neither of these gives a profile: one is plain text, the other a bundle without
             // config.conf.
             t.packageFile(QStringLiteral("readme.txt"), "nothing here");
             t.packageFile(QStringLiteral("empty.tolv/readme.txt"), "nor here");
         }},
        {"a backup folder that cannot be made",
         [](ConnectionUpdateRunTest& t) {
             t.packageFile(QStringLiteral("new.conf"), vendorProfile(QStringLiteral("New")));
             // A plain file takes the backup folder's path, so no folder can be made there.
             // Without a backup the run must stop before it removes a connection.
             QFile blocker(t.backup());
             ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_data).removeRecursively();
        QDir(package()).removeRecursively();
        // Restores profiles, order and tree, and must come before prepare, which may put a file
        // into the data folder that was just cleared.
        layConnections();
        c.prepare(*this);
        EXPECT_FALSE(runUpdate(package()));
        EXPECT_EQ(describe(*m_tree), QStringLiteral("Keep, Old, B[A[Lone]], C[Shared, Mine]"));
        // The tree alone could look right while files were lost, so a marked profile is checked on
        // disk too.
        EXPECT_TRUE(QFileInfo::exists(m_profiles + QStringLiteral("/2/config.conf")));
    }

    // Before the tree exists nothing can be placed: nothing is replaced either.
    QDir(package()).removeRecursively();
    packageFile(QStringLiteral("new.conf"), vendorProfile(QStringLiteral("New")));
    // createMenuStructure is not called on this manager, so it has no tree yet, though it does
    // know the five stored connections.
    m_manager = VPNConnectionManager::manager();
    EXPECT_FALSE(runUpdate(package()));
    EXPECT_EQ(m_manager->connectionCount(), 5);
}

} // namespace
