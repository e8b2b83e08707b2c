// The gate phones' answers pass, with keys and signatures made here by OpenSSL as a phone's
// WebCrypto makes them (P-256, SHA-256, r || s).

#include "PhoneAnswers.h"

#include "CapturedLog.h"
#include "MonitorFakes.h"
#include "PhoneKeyPair.h"
#include "PhoneLink.h"
#include "Preferences.h"

#include <QJsonDocument>
#include <QJsonObject>


#include <gtest/gtest.h>

#include <memory>

using namespace vantrel;
using vantrel::testing::CapturedLog;
using vantrel::testing::PhoneKeyPair;

namespace {

// Signs answers with freshly made keys and checks which of them PhoneAnswerGate accepts, and how
// PhoneLink brings keys and answers to that point. The first test runs a table of cases, each
// changing one circumstance and expecting one verdict; accepted answers arrive in a callback,
// refused ones leave a log line. The second puts stored keys through JSON and back. The last
// follows one phone from its key request in the database through approval to a delivered answer.
// The settable clock keeps the age of an answer under the test's control.
class SetClock final : public Clock
{
public:
    WallTime now() const override { return seconds; }
    // In seconds; the tests multiply by 1000 wherever an answer carries milliseconds.
    WallTime seconds = 1766000000.0;
};

using TestKey = PhoneKeyPair;

const QString kMachine = QStringLiteral("workstation");
constexpr qint64 kPid = 42;
// Ten seconds before SetClock's 1766000000 s, so the prompt is older than an answer given at the
// clock's time.
constexpr qint64 kPromptAt = 1765999990000;
const QString kToolUseId = QStringLiteral("toolu_01ABC");

// The table fills these fields by position, so their order is part of its meaning: {}, {}, false,
// true reads as no edits, the right key, revoked. A new field belongs at the end, with a default.
struct Case
{
    const char *name;
    AnswerVerdict verdict;
    // Changes the answer before it is signed, and after.
    std::function<void(QJsonObject &)> beforeSigning = {};
    // An edit made before signing is covered by the signature and meets the later checks; one made
    // afterwards no longer matches it. Setting pid to 43 gives NotWaiting in the first case and
    // BadSignature in the second.
    std::function<void(QJsonObject &)> afterSigning = {};
    bool signWithOtherKey = false;
    bool revoked = false;
    bool replay = false;
    // Positive values make the answer older than the clock, negative ones put it in the future.
    double clockOffsetSeconds = 0;
};

} // namespace

TEST(PhoneAnswerGate, TakesOnlyAFreshAnswerSignedByAnAllowedKeyForThePromptItNames)
{
    const TestKey phone;
    const TestKey other;
    const PhoneKey allowedKey{phone.raw(), keyFingerprint(phone.raw()), QStringLiteral("Pixel"), 1};

    // The verdicts also fix the order of the checks. A malformed choice, pid or tool id is edited
    // after signing and still gives Malformed, so form is judged before the signature; a foreign
    // key gives KeyNotAllowed, so the key is looked up before it too. Offsets of 119 and 121 s
    // enclose the age limit. "AAAA" is valid base64url but far too short for a signature, while
    // "a+b/" uses two characters outside that alphabet and counts as unsigned.
    const QList<Case> cases{
        {"accepted", AnswerVerdict::Accepted},
        {"denied", AnswerVerdict::Accepted, [](QJsonObject &a) { a[QStringLiteral("choice")] = QStringLiteral("deny"); }},
        {"unsigned", AnswerVerdict::Unsigned, {}, [](QJsonObject &a) { a.remove(QStringLiteral("sig")); }},
        {"signed by another key", AnswerVerdict::BadSignature, {}, {}, true},
        {"a key never allowed", AnswerVerdict::KeyNotAllowed, {},
         [&](QJsonObject &a) { a[QStringLiteral("key")] = toBase64Url(other.raw()); }},
        {"a revoked key", AnswerVerdict::KeyNotAllowed, {}, {}, false, true},
        {"replayed", AnswerVerdict::Replayed, {}, {}, false, false, true},
        {"stale", AnswerVerdict::Stale, {}, {}, false, false, false, 121},
        {"from the future", AnswerVerdict::Stale, {}, {}, false, false, false, -121},
        {"within the window", AnswerVerdict::Accepted, {}, {}, false, false, false, 119},
        {"another pid, signed", AnswerVerdict::NotWaiting, [](QJsonObject &a) { a[QStringLiteral("pid")] = 43; }},
        {"another pid, changed after signing", AnswerVerdict::BadSignature, {},
         [](QJsonObject &a) { a[QStringLiteral("pid")] = 43; }},
        {"choice changed after signing", AnswerVerdict::BadSignature, {},
         [](QJsonObject &a) { a[QStringLiteral("choice")] = QStringLiteral("deny"); }},
        {"another promptAt", AnswerVerdict::PromptChanged,
         [](QJsonObject &a) { a[QStringLiteral("promptAt")] = double(kPromptAt - 1000); }},
        {"another tool call", AnswerVerdict::PromptChanged,
         [](QJsonObject &a) { a[QStringLiteral("toolUseId")] = QStringLiteral("toolu_02XYZ"); }},
        {"malformed choice", AnswerVerdict::Malformed, {},
         [](QJsonObject &a) { a[QStringLiteral("choice")] = QStringLiteral("always"); }},
        {"malformed pid", AnswerVerdict::Malformed, {}, [](QJsonObject &a) { a[QStringLiteral("pid")] = 4.5; }},
        {"malformed tool id", AnswerVerdict::Malformed, {},
         [](QJsonObject &a) { a[QStringLiteral("toolUseId")] = QStringLiteral("toolu\n1"); }},
        {"a signature that is no signature", AnswerVerdict::BadSignature, {},
         [](QJsonObject &a) { a[QStringLiteral("sig")] = QStringLiteral("AAAA"); }},
        {"not base64url", AnswerVerdict::Unsigned, {},
         [](QJsonObject &a) { a[QStringLiteral("sig")] = QStringLiteral("a+b/"); }},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clock and gate are new for each case. A shared gate would remember the first accepted
        // answer, and later cases for the same prompt could come out as Replayed.
        auto clock = std::make_shared<SetClock>();
        QList<PromptAnswer> received;
        SessionFacts waiting;
        waiting.promptUpdatedAtMs = kPromptAt;
        waiting.pendingCall = PendingToolCall{kToolUseId, QStringLiteral("Bash"), QStringLiteral("npm test")};
        // A pid other than kPid gets empty SessionFacts, which the gate takes as no prompt
        // waiting.
        PhoneAnswerGate gate(
            kMachine, clock, [&](qint64 pid) { return pid == kPid ? waiting : SessionFacts(); },
            [&](const PromptAnswer &answer) { received.append(answer); });

        // For an offset of 121 this is 1766000000000 - 121000 = 1765999879000.
        const qint64 at = qint64(clock->seconds * 1000) - qint64(c.clockOffsetSeconds * 1000);
        QJsonObject answer{{QStringLiteral("pid"), kPid},
                           {QStringLiteral("promptAt"), double(kPromptAt)},
                           {QStringLiteral("toolUseId"), kToolUseId},
                           {QStringLiteral("choice"), QStringLiteral("allow-once")},
                           {QStringLiteral("at"), double(at)},
                           {QStringLiteral("key"), toBase64Url(phone.raw())}};
        if (c.beforeSigning)
            c.beforeSigning(answer);
        // Read after beforeSigning has run, so the "denied" case signs Deny. It keeps the signed
        // choice even when afterSigning changes the field.
        const PromptChoice choice = answer[QStringLiteral("choice")].toString() == QLatin1String("deny")
                                        ? PromptChoice::Deny
                                        : PromptChoice::AllowOnce;
        // The message is built from the edited answer, which is what makes edits before signing
        // count as signed. The machine name is signed as well although the answer has no field for
        // it; the gate knows it from its constructor.
        const QByteArray message =
            answerMessage(kMachine, answer[QStringLiteral("pid")].toInteger(),
                          answer[QStringLiteral("promptAt")].toInteger(), answer[QStringLiteral("toolUseId")].toString(),
                          choice, at);
        // With signWithOtherKey the key field still names the allowed phone, so the key lookup
        // succeeds and only the signature fails.
        answer[QStringLiteral("sig")] = toBase64Url((c.signWithOtherKey ? other : phone).sign(message));
        if (c.afterSigning)
            c.afterSigning(answer);

        // The allowed keys are passed with every judgement, so revoking a key is just a list
        // without it.
        const QList<PhoneKey> allowed = c.revoked ? QList<PhoneKey>() : QList<PhoneKey>{allowedKey};
        CapturedLog log;
        if (c.replay) {
            ASSERT_EQ(gate.judge(answer, allowed), AnswerVerdict::Accepted);
        }
        // Counted after the first judgement of a replay, so that only lines from the call under
        // test are compared.
        const int linesBefore = log.lines().size();
        EXPECT_EQ(gate.judge(answer, allowed), c.verdict);
        const QStringList lines = log.lines().mid(linesBefore);

        if (c.verdict == AnswerVerdict::Accepted) {
            ASSERT_EQ(received.size(), 1);
            EXPECT_EQ(received[0].pid, kPid);
            EXPECT_EQ(received[0].choice, choice);
            EXPECT_EQ(received[0].from, QStringLiteral("phone ") + allowedKey.fingerprint.left(4));
            EXPECT_EQ(received[0].promptUpdatedAtMs, kPromptAt);
            EXPECT_EQ(received[0].toolUseId, kToolUseId);
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        } else {
            // A replay was delivered once by its first, accepted judgement; the refused repeat
            // must not add a second.
            EXPECT_EQ(received.size(), c.replay ? 1 : 0);
            ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
            EXPECT_TRUE(lines[0].startsWith(QStringLiteral("✋ [Phone] Answer refused"))) << lines[0].toStdString();
            const QString signature = answer[QStringLiteral("sig")].toString();
            // The removed, "AAAA" and "a+b/" signatures are shorter than this. An empty one in
            // particular would fail the check, because every string contains the empty string.
            if (signature.size() >= 20) {
                EXPECT_FALSE(lines[0].contains(signature.left(20)));
            }
            EXPECT_FALSE(lines[0].contains(toBase64Url(phone.raw()).left(20)));
        }
    }
}

TEST(PhoneAnswerGate, AllowedKeysSurviveThePreferencesAndNothingElseDoes)
{
    const TestKey phone;
    const QList<PhoneKey> keys{{phone.raw(), keyFingerprint(phone.raw()), QStringLiteral("Pixel"), 1766000000000}};
    EXPECT_EQ(phoneKeysFromJson(phoneKeysToJson(keys)), keys);
    EXPECT_EQ(phoneKeysFromJson(phoneKeysToJson(keys)).at(0).label, QStringLiteral("Pixel"));
    // A raw uncompressed P-256 key is 65 bytes: a marker byte, 32 of x and 32 of y. Index 64 is
    // thus the last byte of y, and flipping its lowest bit takes the point off the curve while the
    // length stays right.
    QByteArray offCurve = phone.raw();
    offCurve[64] = char(offCurve[64] ^ 1);
    // None of the three entries may yield a key: a point off the curve, a text with spaces, and a
    // number where an object belongs.
    const QString hostile = QStringLiteral("[{\"key\":\"%1\",\"fingerprint\":\"0000 0000\"},{\"key\":\"%2\"},3]")
                                .arg(toBase64Url(offCurve), QStringLiteral("not a key"));
    EXPECT_TRUE(phoneKeysFromJson(hostile).isEmpty());
    // Text that does not parse as JSON gives an empty list, the same as having no keys stored.
    EXPECT_TRUE(phoneKeysFromJson(QStringLiteral("{")).isEmpty());
}

TEST(PhoneLink, ReadsNothingUntilAllowedThenAsksOnceAboutANewKeyAndTakesItsAnswer)
{
    const TestKey phone;
    auto clock = std::make_shared<SetClock>();
    std::shared_ptr<Preferences> preferences = makeMemoryPreferences();
    auto database = std::make_shared<vantrel::testing::RecordingDatabase>();
    SessionFacts waiting;
    waiting.promptUpdatedAtMs = kPromptAt;
    waiting.pendingCall = PendingToolCall{kToolUseId, QStringLiteral("Bash"), QStringLiteral("npm test")};
    QList<PromptAnswer> received;
    auto link = std::make_shared<PhoneLink>(
        preferences, clock, kMachine, [&](qint64 pid) { return pid == kPid ? waiting : SessionFacts(); },
        [&](const PromptAnswer &answer) { received.append(answer); });
    QList<KeyRequest> asked;
    // The handler only records the request. Nothing is decided until decide is called, so the
    // state in between can be checked.
    link->setKeyRequestHandler([&](const KeyRequest &request) { asked.append(request); });
    const QString user = QStringLiteral("users/ABC-123-0123abcd");
    database->nodes.insert(user + QStringLiteral("/keys"),
                           QJsonDocument(QJsonObject{{QStringLiteral("k3"),
                                                      QJsonObject{{QStringLiteral("key"), toBase64Url(phone.raw())},
                                                                  {QStringLiteral("label"), QStringLiteral("Pixel\x1b[2J")},
                                                                  {QStringLiteral("requestedAt"), 1766000000000.0}}}})
                               .toJson());

    // Off by default: nothing is read, whatever waits.
    link->tick(database, user, true);
    EXPECT_TRUE(database->reads.isEmpty());

    preferences->setBoolean(PreferenceKey::AnswerFromPhone, true);
    // Keys are read on the first of these ticks and again kKeyReadTicks later, so one tick more
    // than that constant gives exactly two reads.
    for (int tick = 0; tick < kKeyReadTicks + 1; ++tick)
        link->tick(database, user, false);
    EXPECT_EQ(database->reads, QStringList({user + QStringLiteral("/keys"), user + QStringLiteral("/keys")}));
    ASSERT_EQ(asked.size(), 1); // once, however often it is read
    EXPECT_EQ(asked[0].fingerprint, keyFingerprint(phone.raw()));
    // The escape sequence that follows the name in the database node is gone from the label.
    EXPECT_EQ(asked[0].label, QStringLiteral("Pixel"));
    EXPECT_TRUE(link->allowedKeys().isEmpty());

    // Approval has two effects: the key joins allowedKeys(), and the state "allowed" is written to
    // the request's own node, keys/k3, where the phone's request was found.
    link->decide(asked[0], true);
    ASSERT_EQ(link->allowedKeys().size(), 1);
    EXPECT_EQ(link->allowedKeys()[0].fingerprint, keyFingerprint(phone.raw()));
    // back() on an empty vector is undefined, so the test ends here if nothing was written.
    ASSERT_FALSE(database->calls.empty());
    EXPECT_EQ(database->calls.back().path, user + QStringLiteral("/keys/k3"));
    EXPECT_EQ(database->calls.back().document.value(QStringLiteral("state")).toString(), QStringLiteral("allowed"));

    const qint64 at = qint64(clock->seconds * 1000);
    QJsonObject answer{{QStringLiteral("pid"), kPid},
                       {QStringLiteral("promptAt"), double(kPromptAt)},
                       {QStringLiteral("toolUseId"), kToolUseId},
                       {QStringLiteral("choice"), QStringLiteral("allow-once")},
                       {QStringLiteral("at"), double(at)},
                       {QStringLiteral("key"), toBase64Url(phone.raw())}};
    answer[QStringLiteral("sig")] =
        toBase64Url(phone.sign(answerMessage(kMachine, kPid, kPromptAt, kToolUseId, PromptChoice::AllowOnce, at)));
    database->nodes.insert(user + QStringLiteral("/answers"),
                           QJsonDocument(QJsonObject{{QStringLiteral("k3"), answer}}).toJson());
    // Cleared so that the next check sees only the reads of the tick that follows.
    database->reads.clear();
    link->tick(database, user, false); // nothing waits at a prompt: answers are not read
    EXPECT_FALSE(database->reads.contains(user + QStringLiteral("/answers")));

    CapturedLog log;
    link->tick(database, user, true);
    link->tick(database, user, true); // read again before the removal took: judged once
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].from, QStringLiteral("phone ") + keyFingerprint(phone.raw()).left(4));
    EXPECT_EQ(database->calls.back().method, QStringLiteral("remove"));
    EXPECT_EQ(database->calls.back().path, user + QStringLiteral("/answers/k3"));
    // In the gate test a replayed answer logs a refusal. The empty log shows that the second
    // reading was passed over quietly, not judged and refused.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();

    link->revoke(phone.raw());
    EXPECT_TRUE(link->allowedKeys().isEmpty());
}
