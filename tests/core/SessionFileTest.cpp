/*
 * Follows a session file from raw bytes to the few facts kept of it. parseSessionFile takes the
 * bytes with the pid and start time of the process they should belong to, and gives a state only
 * if both match and the file is well formed. sessionFactsOf then reduces that state to cleaned
 * texts fit for display. Cleaning is checked on the facts, not on the parsed state, so code that
 * shows text to the user should take it from the facts.
 */
#include "SessionFile.h"

#include <gtest/gtest.h>

using namespace vantrel;

namespace {

constexpr qint64 kPid = 4242;
constexpr quint64 kStart = 987654;

// Builds a file that is valid for kPid and kStart unless told otherwise. The extra bytes land just
// before the closing brace, so they must be empty or start with a comma. The pid and start
// parameters let a test make the file of another process.
QByteArray file(const QByteArray &status, const QByteArray &extra = {}, qint64 pid = kPid, quint64 start = kStart)
{
    return "{\"pid\":" + QByteArray::number(pid) + ",\"procStart\":" + QByteArray::number(start) + ",\"status\":\""
        + status + "\",\"statusUpdatedAt\":1765900000123" + extra + "}";
}

} // namespace

TEST(SessionFile, ReadsTheStateTheSessionPublishes)
{
    const std::optional<SessionState> busy = parseSessionFile(
        file("busy", ",\"cwd\":\"/home/ann/src/shop\",\"name\":\"shop\",\"nameSource\":\"derived\","
                     "\"tmux\":\"work:@3.%7\",\"sessionId\":\"5c1d\",\"version\":\"2.1.349\",\"waitingFor\":\"x\""),
        kPid, kStart);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->activity, SessionState::Activity::Busy);
    EXPECT_EQ(busy->status, QStringLiteral("busy"));
    EXPECT_EQ(busy->updatedAtMs, 1765900000123);
    EXPECT_EQ(busy->cwd, QStringLiteral("/home/ann/src/shop"));
    EXPECT_EQ(busy->name, QStringLiteral("shop"));
    EXPECT_EQ(busy->nameSource, QStringLiteral("derived"));
    EXPECT_EQ(busy->tmux, QStringLiteral("work:@3.%7"));
    EXPECT_EQ(busy->version, QStringLiteral("2.1.349"));
    EXPECT_FALSE(busy->waitingFor); // only a waiting session waits for something

    const std::optional<SessionState> waiting =
        parseSessionFile(file("waiting", ",\"waitingFor\":\"permission prompt\""), kPid, kStart);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->activity, SessionState::Activity::Waiting);
    EXPECT_EQ(waiting->waitingFor, QStringLiteral("permission prompt"));

    const std::optional<SessionState> idle = parseSessionFile(file("idle"), kPid, kStart);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->activity, SessionState::Activity::Idle);
    // A background shell lives on; a status of a newer CLI, and a dialog the user opened, are
    // no end of the file: they change nothing.
    const QPair<QByteArray, SessionState::Activity> others[] = {
        {file("shell"), SessionState::Activity::Shell},
        {file("thinking"), SessionState::Activity::Other},
        {file("Busy"), SessionState::Activity::Other},
        {file("waiting", ",\"waitingFor\":\"dialog open\""), SessionState::Activity::Other},
        {file("waiting", ",\"waitingFor\":\"input needed\""), SessionState::Activity::Waiting},
    };
    for (const auto &[bytes, activity] : others) {
        // An unknown status must still parse and come out as Other, not turn the file into an
        // invalid one. The match is case-sensitive, which is why "Busy" is Other.
        const std::optional<SessionState> state = parseSessionFile(bytes, kPid, kStart);
        ASSERT_TRUE(state) << bytes.constData();
        EXPECT_EQ(state->activity, activity) << bytes.constData();
    }
    // A start time written as digits in a string is the same start time.
    EXPECT_TRUE(parseSessionFile("{\"pid\":4242,\"procStart\":\"987654\",\"status\":\"idle\"}", kPid, kStart));
}

TEST(SessionFile, AnythingButAWellFormedFileOfThisProcessIsNoFile)
{
    struct Case
    {
        const char *why;
        QByteArray bytes;
    };
    // The rows with another pid or start time are good JSON and fail on identity alone: a pid can
    // be reused, so the start time has to match as well. The oversized row is valid JSON too; its
    // padding alone is as long as the limit, and the text around it takes the file over.
    const Case cases[] = {
        {"empty", ""},
        {"not JSON", "status: busy"},
        {"cut short while written", file("busy").left(30)},
        {"an array", "[1,2,3]"},
        {"another pid", file("busy", {}, kPid + 1)},
        {"an earlier process under the same pid", file("busy", {}, kPid, kStart - 100)},
        {"no start time", "{\"pid\":4242,\"status\":\"busy\"}"},
        {"no pid", "{\"procStart\":987654,\"status\":\"busy\"}"},
        {"pid as text", "{\"pid\":\"4242\",\"procStart\":987654,\"status\":\"busy\"}"},
        {"fractional pid", "{\"pid\":4242.5,\"procStart\":987654,\"status\":\"busy\"}"},
        {"no status", "{\"pid\":4242,\"procStart\":987654}"},
        {"oversized", file("busy", ",\"pad\":\"" + QByteArray(kSessionFileMaxBytes, 'x') + "\"")},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(parseSessionFile(c.bytes, kPid, kStart)) << c.why;
}

TEST(SessionFile, LongTextsAreCut)
{
    // These 50000 bytes have to stay below the limit for the whole file, or parsing would give
    // nothing and the cut of a single text to 4096 characters would not be reached.
    const QByteArray name(100000 / 2, 'n');
    const std::optional<SessionState> state = parseSessionFile(file("idle", ",\"name\":\"" + name + "\""), kPid, kStart);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->name->size(), 4096);
}

#include "SessionFacts.h"

// What the monitor keeps of a session file: the folder's last part only, the user's
// own name only, a reason for every wait.
TEST(SessionFacts, KeepsWhatTheUserKnowsTheSessionBy)
{
    struct Case
    {
        QByteArray file;
        // An empty optional means the fact must be absent. A derived name is dropped, a wait
        // without a reason becomes "input", and the root path or a blank name gives nothing. In
        // the last row cleaning leaves the folder's final part empty, so the part before it,
        // "ann", is used.
        std::optional<QString> waitingFor, folder, sessionName, tmux;
    } cases[] = {
        {file("busy", ",\"cwd\":\"/home/ann/src/shop\",\"name\":\"shop\",\"nameSource\":\"derived\""), {},
         QStringLiteral("shop"), {}, {}},
        {file("waiting", ",\"waitingFor\":\"permission prompt\",\"cwd\":\"/home/ann/src/shop/\","
                         "\"name\":\"checkout fix\",\"nameSource\":\"user\",\"tmux\":\"a:@0.%1\""),
         QStringLiteral("permission prompt"), QStringLiteral("shop"), QStringLiteral("checkout fix"),
         QStringLiteral("a:@0.%1")},
        {file("waiting", ",\"cwd\":\"/\""), QStringLiteral("input"), {}, {}, {}},
        {file("idle", ",\"name\":\"  \",\"nameSource\":\"user\""), {}, {}, {}, {}},
        // Hostile text: escape sequences, breaks and invisible formatting never get in;
        // "/tmp/<RLO>txt.exe" must not read as "exe.txt".
        {file("waiting", ",\"waitingFor\":\"\\u001b]0;pwned\\u0007permission\\nprompt\\u001b[2J\","
                         "\"cwd\":\"/tmp/\\u202etxt.exe\",\"name\":\"\\u001b[31mfix\\u001b[0m \\u2066login\","
                         "\"nameSource\":\"user\""),
         QStringLiteral("permission prompt"), QStringLiteral("txt.exe"), QStringLiteral("fix login"), {}},
        {file("busy", ",\"cwd\":\"/home/ann/\\u001b]0;x\\u0007\",\"name\":\"\\u200b\\u001b[2J\",\"nameSource\":\"user\""),
         {}, QStringLiteral("ann"), {}, {}},
    };
    for (const Case &c : cases) {
        const std::optional<SessionState> state = parseSessionFile(c.file, kPid, kStart);
        ASSERT_TRUE(state) << c.file.constData();
        const SessionFacts facts = sessionFactsOf(*state);
        EXPECT_EQ(facts.waitingFor, c.waitingFor) << c.file.constData();
        EXPECT_EQ(facts.folder, c.folder) << c.file.constData();
        EXPECT_EQ(facts.sessionName, c.sessionName) << c.file.constData();
        EXPECT_EQ(facts.tmux, c.tmux) << c.file.constData();
    }
}

TEST(SessionFacts, DurationText)
{
    // Seconds are cut, not rounded, and a negative time counts as zero. 252.4 is 4 * 60 + 12.4 and
    // gives "4 min 12 s". From one hour on the seconds are dropped and the minutes take two
    // digits: 3725 is 3600 + 2 * 60 + 5 and gives "1 h 02 min".
    const QPair<double, QString> cases[] = {{-3, "0 s"}, {0.9, "0 s"}, {59.9, "59 s"}, {60, "1 min 0 s"},
                                            {252.4, "4 min 12 s"}, {3600, "1 h 00 min"}, {3725, "1 h 02 min"}};
    for (const auto &c : cases)
        EXPECT_EQ(durationText(c.first), c.second) << c.first;
}
