// The program's gate for one answer, for the companion's browser test: reads
//   {"machine", "allowed": [base64url keys], "answer": {…}, "pid", "promptAt", "toolUseId", "now": ms}
// on standard input, judges the answer as the program would with that instance waiting at
// that prompt, and prints the verdict ("Accepted", "KeyNotAllowed", …) as its last line.

#include "PhoneAnswers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

using namespace vantrel;

namespace {

class FixedClock final : public Clock
{
public:
    explicit FixedClock(WallTime now) : m_now(now) {}
    WallTime now() const override { return m_now; }

private:
    WallTime m_now;
};

const char *verdictName(AnswerVerdict verdict)
{
    switch (verdict) {
    case AnswerVerdict::Accepted: return "Accepted";
    case AnswerVerdict::Malformed: return "Malformed";
    case AnswerVerdict::Unsigned: return "Unsigned";
    case AnswerVerdict::KeyNotAllowed: return "KeyNotAllowed";
    case AnswerVerdict::BadSignature: return "BadSignature";
    case AnswerVerdict::Stale: return "Stale";
    case AnswerVerdict::Replayed: return "Replayed";
    case AnswerVerdict::NotWaiting: return "NotWaiting";
    case AnswerVerdict::PromptChanged: return "PromptChanged";
    }
    return "?";
}

} // namespace

int main()
{
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return 2;
    const QJsonObject request = QJsonDocument::fromJson(input.readAll()).object();
    QList<PhoneKey> allowed;
    for (const QJsonValue &key : request.value(QStringLiteral("allowed")).toArray()) {
        const auto raw = fromBase64Url(key.toString());
        if (raw)
            allowed.append(PhoneKey{*raw, keyFingerprint(*raw), QString(), 0});
    }
    const qint64 pid = request.value(QStringLiteral("pid")).toInteger();
    SessionFacts waiting;
    waiting.promptUpdatedAtMs = request.value(QStringLiteral("promptAt")).toInteger();
    waiting.pendingCall = PendingToolCall{request.value(QStringLiteral("toolUseId")).toString(), QStringLiteral("Bash"), QString()};
    QString taken;
    PhoneAnswerGate gate(
        request.value(QStringLiteral("machine")).toString(),
        std::make_shared<FixedClock>(request.value(QStringLiteral("now")).toDouble() / 1000.0),
        [&](qint64 asked) { return asked == pid ? waiting : SessionFacts(); },
        [&](const PromptAnswer &answer) {
            taken = QStringLiteral("taken: PID %1 %2 from %3").arg(answer.pid).arg(choiceText(answer.choice), answer.from);
        });
    const AnswerVerdict verdict = gate.judge(request.value(QStringLiteral("answer")), allowed);
    if (!taken.isEmpty())
        std::printf("%s\n", qPrintable(taken));
    std::printf("%s\n", verdictName(verdict));
    return 0;
}
