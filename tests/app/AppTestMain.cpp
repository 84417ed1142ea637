// The application suites' main: GoogleTest inside a Qt application on the offscreen platform, so
// the main-queue hop and the alerts have a main thread to go to; each test ends with its
// connections' threads.
#include "app/core/connections/ConnectionScripts.h"
#include "tests/app/AppTestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

/// No test leaves a thread of the connections behind, for the next test to meet or for the
/// program's end to run under.
class ConnectionThreadsEnd : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
        expectConnectionThreadsEnded();
        // A quit of the test's own ends no script of the next test.
        ConnectionScripts::runToTheirEnd();
    }
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ConnectionThreadsEnd); // owned there
    return RUN_ALL_TESTS();
}
