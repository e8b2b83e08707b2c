/*
 * Reads process data from /proc, checks text that is to become part of a command, and runs outside
 * programs with a time limit. The ancestor chain is built by reading one stat file per process and
 * following the parent pid. The text checks accept a value only when the whole of it matches a
 * narrow form, and otherwise return false or nullopt. Failures come back as empty values or a
 * filled failure text, not as exceptions.
 */
#include "FocusSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

namespace vantrel::focus {
namespace {

// Counts the starting process too.
constexpr int kMaxAncestors = 64;

} // namespace

QByteArray readProcFile(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A longer file is cut at 262144 bytes, so the last entry of a huge environment may be
    // incomplete.
    return file.read(256 * 1024);
}

qint64 parentOf(qint64 pid)
{
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const QByteArray stat = readProcFile(pid, "stat");
    // Searching from the end copes with a ")" in the command: "300 (a) b) S 200 300" leaves "S 200
    // 300", whose second field, 200, is the parent.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

QHash<QByteArray, QByteArray> environmentOf(qint64 pid)
{
    QHash<QByteArray, QByteArray> values;
    for (const QByteArray &entry : readProcFile(pid, "environ").split('\0')) {
        const int equals = entry.indexOf('=');
        // Skips the empty piece after the final NUL and entries without a name. Only the first "="
        // splits, so "A=b=c" gives A the value "b=c".
        if (equals > 0)
            values.insert(entry.left(equals), entry.mid(equals + 1));
    }
    return values;
}

QList<qint64> selfAndAncestors(qint64 pid)
{
    QList<qint64> chain;
    QSet<qint64> seen;
    // Stops at init, at an unknown parent (0), at the length limit or at a repeat, which reused
    // pids could cause while the chain is being read. A pid of 1 or less gives an empty list.
    for (qint64 current = pid; current > 1 && !seen.contains(current) && chain.size() < kMaxAncestors;
         current = parentOf(current)) {
        seen.insert(current);
        chain.append(current);
    }
    return chain;
}

std::optional<int> wholeNumber(const QByteArray &text)
{
    // Nine digits reach at most 999999999, below the int limit of 2147483647, so toInt() cannot
    // overflow.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return text.toInt();
}

// Whole-text matches only: '$' would let a trailing newline through.
static bool matchesWhole(const QRegularExpression &form, const QString &text)
{
    return form.match(text).hasMatch();
}

bool isPlainPath(const QByteArray &text)
{
    static const QRegularExpression plain(
        QRegularExpression::anchoredPattern(QStringLiteral("(unix:)?/[A-Za-z0-9._/+@:,=-]*|unix:@[A-Za-z0-9._-]+")));
    // Latin-1 turns each byte into one character, so bytes of non-ASCII text fall outside the
    // pattern and are refused.
    return text.size() < 4096 && matchesWhole(plain, QString::fromLatin1(text));
}

std::optional<QString> tmuxSocketOfVariable(const QByteArray &value)
{
    // The path part allows no comma, so the split is unambiguous: "/tmp/tmux-1000/default,1234,0"
    // yields "/tmp/tmux-1000/default".
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QStringLiteral("(/[A-Za-z0-9._/+@:=-]*),[0-9]{1,9},[0-9]{1,9}")));
    if (value.size() >= 4096)
        return std::nullopt;
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

bool isTmuxPaneId(const QString &text)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("%[0-9]{1,9}")));
    return matchesWhole(form, text);
}

std::optional<QString> tmuxPaneOfHint(const QString &hint)
{
    // A session name is the user's own text, but never a control character.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("[^\\x00-\\x1f\\x7f-\\x{9f}]{0,1000}:@[0-9]{1,9}\\.(%[0-9]{1,9})")));
    // The name part is greedy and the pattern anchored, so the pane is the one at the very end:
    // "work:@1.%3" gives "%3".
    const QRegularExpressionMatch match = form.match(hint);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

bool isTmuxSocketName(const QString &text)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._][A-Za-z0-9._-]{0,254}")));
    return matchesWhole(form, text);
}

// Blocks the caller; ok stays false on every early return.
CommandRun runCommand(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    CommandRun run;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    // A program that reads its input gets end of file at once instead of waiting for the timeout.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(kCommandTimeoutMs)) {
        run.failure = program + QStringLiteral(" cannot be started: ") + process.errorString();
        return run;
    }
    if (!process.waitForFinished(kCommandTimeoutMs)) {
        process.kill();
        // Gives the killed process a moment to be reaped before QProcess is destroyed.
        process.waitForFinished(1000);
        run.failure = program + QStringLiteral(" did not answer within %1 s").arg(kCommandTimeoutMs / 1000);
        return run;
    }
    run.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString error = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        // Names the program and its first argument, then the first error line or, with none, the
        // status: "hyprctl dispatch: exit status 1".
        run.failure = program + QLatin1Char(' ') + arguments.value(0) + QStringLiteral(": ")
            + (error.isEmpty() ? QStringLiteral("exit status %1").arg(process.exitCode())
                               : error.section(QLatin1Char('\n'), 0, 0));
        return run;
    }
    run.ok = true;
    return run;
}

} // namespace vantrel::focus
