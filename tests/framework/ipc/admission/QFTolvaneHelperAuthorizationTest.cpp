/*
 * Exercises both halves of the helper authorization within one process. The client half wraps a
 * 32-byte form naming its maker into a base64 string; the helper half, checkAuthorization(),
 * decodes such a string, compares it with the peer's credentials and only then asks the authority.
 * A recording authority is installed for each test and keeps the questions put to it, so the tests
 * can tell a refusal by the authority from one made before it was asked. The refusal tests mostly
 * start from a valid form and spoil a single property.
 */
#include "framework/ipc/admission/QFTolvaneHelperAuthorization.h"

#include "framework/core/QFError.h"
#include "framework/ipc/admission/QFAuthorizationExternalForm.h"
#include "tests/support/fakes/RecordingAuthority.h"
#include "tests/support/system/processes/ProcessCredentials.h"

#include <gtest/gtest.h>

namespace {

const QString kRight = QStringLiteral("com.quillfen.Tolvane.performAdminAction");

// Encodes raw bytes without going through the client half, so the tests can build strings that it
// would never hand out.
QString stringOfBytes(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

class AuthorizationTest : public ::testing::Test {
protected:
    // Declared before `installed`, which is initialised from it; members are initialised in the
    // order of their declaration.
    std::shared_ptr<RecordingAuthority> authority = std::make_shared<RecordingAuthority>();
    InstalledAuthority installed{authority};
    // The tests run the client half in this same process, so the forms it makes name exactly these
    // credentials.
    const QFPeerCredentials requester = thisProcessCredentials();
};

TEST_F(AuthorizationTest, ClientHalfMakesA44CharacterStringThatNamesItsMaker) {
    const auto client = QFTolvaneHelperAuthorization::helperAuthorization();
    const QString text = client->getAuthorizationString();
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
    // 44 characters, and the last group holds 2 bytes, hence one "=".
    ASSERT_EQ(text.size(), 44);
    EXPECT_TRUE(text.endsWith(QLatin1Char('=')));
    EXPECT_EQ(client->authorization().size(), 32);

    const std::optional<QFAuthorizationExternalForm> form =
        QFAuthorizationExternalForm::fromAuthorizationString(text);
    ASSERT_TRUE(form.has_value());
    EXPECT_TRUE(form->names(requester));
    // The nonce makes every authorization distinct, even from one process.
    EXPECT_NE(QFTolvaneHelperAuthorization().getAuthorizationString(), text);
    // Making an authorization puts no question to the authority; that is left to
    // checkAuthorization().
    EXPECT_TRUE(authority->questions().isEmpty());
}

TEST_F(AuthorizationTest, ClientHalfHandsOutNothingWhenTheRightIsNotInstalledOrUnknowable) {
    const QList<QFResult<bool>> answers = {
        QFResult<bool>(false),
        QFResult<bool>(
            QFError{QStringLiteral("dbus"), 2, QStringLiteral("EnumerateActions: no bus")}),
    };
    // A right that is not defined and a lookup that failed must look the same to the caller: no
    // bytes and a null string. The client is created after the answer is set, so each answer meets
    // a fresh object.
    for (const QFResult<bool>& answer : answers) {
        authority->setRightDefined(answer);
        const QFTolvaneHelperAuthorization client;
        EXPECT_TRUE(client.authorization().isEmpty());
        EXPECT_TRUE(client.getAuthorizationString().isNull());
    }
}

TEST_F(AuthorizationTest, AFormMadeByTheRequesterAsksTheAuthorityOnceWithInteraction) {
    for (const bool grants : {true, false}) {
        authority->setGrants(grants);
        // Questions pile up over both passes of the loop, so the count is taken before each check
        // and must grow by exactly one.
        const qsizetype asked = authority->questions().size();
        const QString text = QFTolvaneHelperAuthorization().getAuthorizationString();
        EXPECT_EQ(QFTolvaneHelperAuthorization::checkAuthorization(text, requester), grants);

        const QList<RecordingAuthority::Question> questions = authority->questions();
        ASSERT_EQ(questions.size(), asked + 1);
        const RecordingAuthority::Question& question = questions.last();
        EXPECT_EQ(question.right, kRight);
        EXPECT_TRUE(question.allowInteraction);
        EXPECT_EQ(question.subject.pid, requester.pid);
        EXPECT_EQ(question.subject.startTime, requester.startTime);
        EXPECT_EQ(question.subject.uid, requester.uid);
    }
}

TEST_F(AuthorizationTest, StringsThatAreNotExactlyA32ByteFormAreRefusedWithoutAskingTheAuthority) {
    const QByteArray form = QFTolvaneHelperAuthorization().authorization();
    ASSERT_EQ(form.size(), 32);
    const QString valid = stringOfBytes(form);
    ASSERT_TRUE(QFTolvaneHelperAuthorization::checkAuthorization(valid, requester));
    // Counted after the valid string has been accepted, so the baseline includes that one question
    // and any further question would show at the end.
    const qsizetype asked = authority->questions().size();

    QString lineBroken = valid;
    // Position 20 is a multiple of four, so the groups on both sides stay whole and the line break
    // is the only irregularity.
    lineBroken.insert(20, QStringLiteral("\r\n"));
    // Three bytes of 0xfb encode to "+/v7", so this form is certain to contain both characters in
    // which the URL-safe alphabet differs from the standard one.
    QString urlSafe = stringOfBytes(QByteArray(31, '\xfb') + form.right(1));
    urlSafe.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
    QString nonLatin = valid;
    nonLatin[3] = QChar(0x0416);

    // Forms of 31, 32 and 33 bytes all encode to 44 characters and differ only in padding: two,
    // one or no "=". The length of the text is therefore not enough to tell them apart; the
    // decoded size matters.
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"missing", QString()},
        {"empty", QStringLiteral("")},
        {"31 bytes", stringOfBytes(form.left(31))},
        {"33 bytes", stringOfBytes(form + 'x')},
        {"not base64", QStringLiteral("this is not base64 text, not at all!!!!!!!!")},
        {"padding missing", valid.left(43)},
        {"padding doubled", valid + QLatin1Char('=')},
        {"white space around", QLatin1Char(' ') + valid + QLatin1Char('\n')},
        {"line break inside", lineBroken},
        {"URL-safe alphabet", urlSafe},
        {"non-Latin character", nonLatin},
        {"junk between groups", valid.left(8) + QStringLiteral("*%") + valid.mid(8)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_FALSE(QFTolvaneHelperAuthorization::checkAuthorization(testCase.text, requester));
    }
    EXPECT_EQ(authority->questions().size(), asked);
}

TEST_F(AuthorizationTest, AFormThatDoesNotNameTheRequesterIsRefusedWithoutAskingTheAuthority) {
    const std::optional<QFAuthorizationExternalForm> made =
        QFAuthorizationExternalForm::fromBytes(QFTolvaneHelperAuthorization().authorization());
    ASSERT_TRUE(made.has_value());

    // Each copy changes one field by one and keeps the rest, so each refusal can be put down to
    // that field alone.
    QFAuthorizationExternalForm otherPid = *made;
    otherPid.pid += 1;
    QFAuthorizationExternalForm otherStart = *made;
    otherStart.startTime += 1;
    QFAuthorizationExternalForm otherUid = *made;
    otherUid.uid += 1;
    // The arbitrary bytes are exactly 32 long, so they pass as a form by size and are refused for
    // what they name.
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"arbitrary bytes",
         stringOfBytes(QByteArray::fromHex(
             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"))},
        {"another pid", stringOfBytes(otherPid.bytes())},
        {"a process that reused the pid", stringOfBytes(otherStart.bytes())},
        {"another user", stringOfBytes(otherUid.bytes())},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_FALSE(QFTolvaneHelperAuthorization::checkAuthorization(testCase.text, requester));
    }
    EXPECT_TRUE(authority->questions().isEmpty());
}

TEST_F(AuthorizationTest, ARequesterWithoutAStartTimeIsRefused) {
    // A form naming start time 0 must not match a peer whose start time could not be read.
    QFPeerCredentials unknown = requester;
    unknown.startTime = 0;
    // The form is made from the same credentials it is checked against, so pid, start time and
    // user all agree. Only the rule that a start time of 0 matches nothing can refuse it.
    const QFResult<QFAuthorizationExternalForm> form = QFAuthorizationExternalForm::madeBy(unknown);
    ASSERT_TRUE(form.ok());
    EXPECT_FALSE(QFTolvaneHelperAuthorization::checkAuthorization(
        stringOfBytes(form.value().bytes()), unknown));
    EXPECT_TRUE(authority->questions().isEmpty());
}

} // namespace
