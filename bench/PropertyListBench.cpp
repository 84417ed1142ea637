/** @brief Property-list decoding benchmark: time and peak memory of hostile and honest documents.
 */
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/core/propertylists/QFPropertyListBounds.h"
#include "framework/ipc/QFIPCFrame.h"
#include "tests/support/HandWrittenPropertyList.h"
#include "tests/support/system/processes/ProcessMemory.h"

#include <QFile>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

// Each document is decoded in a child process of its own, so that its peak resident memory is
// its own and a decoding that never ends can be stopped: frames as the channel decodes them
// (QFIPCFrame::decode), other documents as files are read (QFPropertyList::parse).

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    const char* name;
    std::function<QByteArray()> make;
    bool frame; // decoded as a command channel frame's payload
};

constexpr double kMegabyte = 1024.0 * 1024.0;

// Kilobytes of a "Vm..." line of this process's status.
qint64 statusKilobytes(const char* field) {
    return processMemoryBytes(QStringLiteral("self"), field) / 1024;
}

// A million references of one byte each to one short string, in one array.
QByteArray referencesToOneValue() {
    HandWrittenPropertyList document(1);
    const quint32 value = document.text("0123456789");
    return document.commandFrame(document.array(std::vector<quint32>(1'000'000, value)));
}

// 16,000 arrays of 256 references each to one of 64 strings: 4 million uses of shared strings.
QByteArray sharedStrings() {
    HandWrittenPropertyList document;
    std::vector<quint32> strings;
    for (int i = 0; i < 64; ++i) {
        strings.push_back(document.text(QByteArray::number(1'000'000'000 + i)));
    }
    std::vector<quint32> rows;
    std::vector<quint32> row(256);
    for (int i = 0; i < 16'000; ++i) {
        for (size_t j = 0; j < row.size(); ++j) {
            row[j] = strings[(static_cast<size_t>(i) + j) % strings.size()];
        }
        rows.push_back(document.array(row));
    }
    return document.commandFrame(document.array(rows));
}

// A frame as costly as the bounds let one be: 15.5 MB of data beside an array of 540,000
// references to one string.
QByteArray atTheBound() {
    HandWrittenPropertyList document(1);
    const quint32 value = document.text("0123456789");
    const quint32 references = document.array(std::vector<quint32>(540'000, value));
    const quint32 padding = document.data(QByteArray(15'500'000, 'd'));
    return document.commandFrame(document.array({references, padding}));
}

// The honest counterpart: as many bytes of strings that are each used once.
QByteArray distinctStrings() {
    HandWrittenPropertyList document;
    std::vector<quint32> rows;
    std::vector<quint32> row(256);
    int next = 0;
    for (int i = 0; i < 1'000; ++i) {
        for (quint32& item : row) {
            item = document.text(QByteArray::number(next++).rightJustified(50, 'x'));
        }
        rows.push_back(document.array(row));
    }
    return document.commandFrame(document.array(rows));
}

// The largest request the application sends: a connection's start with a profile of a megabyte,
// the most it imports, its configuration one string. Helper channels' budget for decodings in
// flight is made from its cost.
QFIPCFrame largestApplicationRequest() {
    QByteArray configuration;
    configuration.reserve(1 << 20);
    for (int line = 0; configuration.size() < (1 << 20) - 64; ++line) {
        configuration +=
            "<setting name=\"option" + QByteArray::number(line) + "\">value</setting>\n";
    }
    QFIPCFrame frame;
    frame.id = 7;
    frame.body = {{QStringLiteral("command"), QStringLiteral("startOstrelleSSL")},
                  {QStringLiteral("content"),
                   QVariantMap{{QStringLiteral("configuration"), QString::fromUtf8(configuration)},
                               {QStringLiteral("configDir"),
                                QStringLiteral("/home/user/.config/Ravelock Pathmoor/Profiles")}}}};
    return frame;
}

QByteArray largestApplicationFrame() {
    const QFResult<QByteArray> encoded = QFIPCFrame::encode(largestApplicationRequest());
    return encoded ? encoded.value().mid(QFIPCFrame::kHeaderSize) : QByteArray();
}

// What our own writer makes of 2,000 dictionaries of 20 settings each, three in four a string
// of their own.
QByteArray profiles() {
    const QVariantList list = HandWrittenPropertyList::settingRows(2'000);
    const QFResult<QByteArray> written =
        QFPropertyList::serialize(list, QFPropertyList::Format::Binary);
    return written ? written.value() : QByteArray();
}

// An XML dictionary of 40,000 keys that all fall into one bucket of the table Debian's libplist
// 2.2 keeps of a dictionary's keys (the low 12 bits of their djb2 hash): each key it adds is
// compared with every one before it. Less than a megabyte.
QByteArray collidingXMLDictionary() {
    QByteArray document("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                        "<dict>");
    for (const QByteArray& key : HandWrittenPropertyList::keysInOneBucket(40'000)) {
        document += "<key>" + key + "</key><true/>";
    }
    return document + "</dict>\n</plist>\n";
}

[[noreturn]] void decodeInChild(const Case& testCase) {
    const QByteArray document = testCase.make();
    // The peak from here on is the decoding's: what making the document freed goes back to the
    // system first, so that the decoding cannot reuse it unseen, and clear_refs 5 resets the
    // high-water mark.
    ::malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
        clear.close();
    }
    // What the bounds check works out, without its limits: to hold the measured peak up to.
    const QFPropertyListBounds::Limits unlimited{QFPropertyList::kMaxDepth, ~quint64{0},
                                                 ~quint64{0}, ~quint64{0}, ~quint64{0}};
    const std::optional<quint64> estimate =
        document.startsWith("bplist") ? QFPropertyListBounds::binaryCost(document, unlimited)
                                      : QFPropertyListBounds::xmlCost(document, unlimited);
    const qint64 before = statusKilobytes("VmRSS:");
    const auto start = Clock::now();
    const bool decoded =
        testCase.frame ? QFIPCFrame::decode(document).ok() : QFPropertyList::parse(document).ok();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const qint64 peak = statusKilobytes("VmHWM:");
    std::printf("%-58s %6.1f MB: %-8s in %8.3f s, peak memory +%7.1f MB (estimated %.1f MB)\n",
                testCase.name, static_cast<double>(document.size()) / kMegabyte,
                decoded ? "decoded" : "refused", seconds,
                static_cast<double>(peak - before) / 1024.0,
                static_cast<double>(estimate.value_or(0)) / kMegabyte);
    std::fflush(stdout);
    ::_exit(0);
}

void run(const Case& testCase, std::chrono::seconds limit) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return;
    }
    if (child == 0) {
        decodeInChild(testCase);
    }
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            std::printf("%-58s no answer within %lld s (stopped)\n", testCase.name,
                        static_cast<long long>(limit.count()));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("%-58s the decoding process died (status %d)\n", testCase.name, status);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Seconds a decoding may take before it is stopped; a hostile one took hours.
    const long limit = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 120;
    if (limit <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::vector<Case> cases = {
        {"frame: 1,000,000 references to one string in one array", referencesToOneValue, true},
        {"frame: 4,096,000 uses of 64 shared strings in 16,000 arrays", sharedStrings, true},
        {"frame: 540,000 references to one string beside data", atTheBound, true},
        {"frame: 256,000 distinct 50-byte strings in 1,000 arrays", distinctStrings, true},
        {"frame: a connection's start with a 1 MB profile", largestApplicationFrame, true},
        {"binary: 2,000 dictionaries of 20 settings", profiles, false},
        {"XML: dictionary of 40,000 keys in one bucket of the library", collidingXMLDictionary,
         false},
    };
    for (const Case& testCase : cases) {
        run(testCase, std::chrono::seconds(limit));
    }
    return 0;
}
