// One alert through Apprise: the `apprise` command's own entry point, its arguments
// and the texts on standard input, the URL in a private configuration file.
//
// Nothing of the alert is on the child's command line, which every local user can read
// (/proc/<pid>/cmdline): not the URL, which holds the service's credentials, and not
// the title either, which names the instance ("Claude #1 finished") and would make the
// child look like a claude process to the discovery of this very program. So the child
// is the interpreter of the installed `apprise` script, started with a fixed stub that
// reads the arguments from standard input and runs apprise's command line with them.

#include "AlertTargets.h"

#include "Secrets.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

AlertOutcome deliverApprise(const AlertTarget &target, const AlertMessage &message,
                            const AlertDeliveryOptions &options, const std::atomic<bool> *cancel,
                            std::unique_ptr<QProcess> *warm);

namespace {

const QString kInstallHint = QStringLiteral("apprise is not installed — sudo apt install apprise");

// Imports apprise (the slow part: its services), then reads a JSON list of arguments
// from standard input and runs apprise's command line with them.
const char kStub[] = "import json,sys\n"
                     "from apprise.cli import main\n"
                     "sys.argv=['apprise']+json.load(sys.stdin)\n"
                     "main()\n";

// The interpreter the installed script names on its first line ("#!/usr/bin/python3"),
// or empty when it names none that is a program.
QString interpreterOf(const QString &script)
{
    QFile file(script);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray line = file.readLine(512).trimmed();
    if (!line.startsWith("#!"))
        return QString();
    const QList<QByteArray> words = line.mid(2).simplified().split(' ');
    if (words.isEmpty())
        return QString();
    QString program = QString::fromLocal8Bit(words.first());
    // "#!/usr/bin/env python3"
    if (QFileInfo(program).fileName() == QLatin1String("env") && words.size() == 2)
        program = QStandardPaths::findExecutable(QString::fromLocal8Bit(words.at(1)));
    if (!QFileInfo(program).fileName().startsWith(QLatin1String("python")) || !QFileInfo(program).isExecutable())
        return QString();
    return program;
}

// A folder only this user can enter, made afresh for one delivery: under
// $XDG_RUNTIME_DIR (owner-only, in memory) where there is one, else the temporary folder.
QString privateFolder()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat info;
    if (base.isEmpty() || !QDir::isAbsolutePath(base) || ::stat(QFile::encodeName(base).constData(), &info) != 0
        || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        base = QDir::tempPath();
    QByteArray pattern = QFile::encodeName(base + QStringLiteral("/vantrel-alerts-XXXXXX"));
    if (!::mkdtemp(pattern.data())) // mode 0700
        return QString();
    return QFile::decodeName(pattern);
}

// Written owner-only from its creation, never through a link.
bool writePrivateFile(const QString &path, const QByteArray &content)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        return false;
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    return ::close(fd) == 0 && written == content.size();
}

// What apprise said went wrong: its first error or warning line without the time
// stamp, with the URL and its parts taken out (apprise may quote the URL it could not read).
QString lastWords(const QByteArray &output, const AlertTarget &target)
{
    QString said;
    for (const QString &line : QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        for (const QLatin1String level : {QLatin1String(" - ERROR - "), QLatin1String(" - WARNING - ")}) {
            const qsizetype at = line.indexOf(level);
            if (at >= 0 && said.isEmpty())
                said = line.mid(at + level.size()).trimmed();
        }
    }
    if (said.isEmpty())
        return QString();
    const QString url = target.url.trimmed();
    if (!url.isEmpty())
        said.replace(url, kMaskedValue);
    // Each part of the URL past its scheme may be a token (tgram://<bot token>/<chat>).
    const qsizetype schemeEnd = url.indexOf(QLatin1String("://"));
    static const QRegularExpression separators(QStringLiteral("[/@:?&=#]"));
    for (const QString &part : url.mid(schemeEnd < 0 ? 0 : schemeEnd + 3).split(separators, Qt::SkipEmptyParts)) {
        if (part.size() >= 6)
            said.replace(part, kMaskedValue);
    }
    return writtenText(said.left(300));
}

// An apprise child started and waiting for its arguments; null when it could not start.
std::unique_ptr<QProcess> startApprise(const QString &interpreter)
{
    auto child = std::make_unique<QProcess>();
    child->setProgram(interpreter);
    // -I: no user site, no PYTHON* variables, not the working folder: only the installed apprise runs.
    child->setArguments({QStringLiteral("-I"), QStringLiteral("-c"), QString::fromLatin1(kStub)});
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->setWorkingDirectory(QDir::rootPath());
    child->start(QIODevice::ReadWrite);
    if (!child->waitForStarted(5000))
        return nullptr;
    return child;
}

} // namespace

QString appriseCommand(const QString &program)
{
    return QStandardPaths::findExecutable(program);
}

std::unique_ptr<QProcess> readyApprise(const AlertDeliveryOptions &options)
{
    const QString command = appriseCommand(options.appriseProgram);
    const QString interpreter = command.isEmpty() ? QString() : interpreterOf(command);
    return interpreter.isEmpty() ? nullptr : startApprise(interpreter);
}

AlertOutcome deliverApprise(const AlertTarget &target, const AlertMessage &message,
                            const AlertDeliveryOptions &options, const std::atomic<bool> *cancel,
                            std::unique_ptr<QProcess> *warm)
{
    AlertOutcome outcome;
    const QString command = appriseCommand(options.appriseProgram);
    if (command.isEmpty()) {
        outcome.detail = kInstallHint;
        return outcome;
    }
    const QString interpreter = interpreterOf(command);
    if (interpreter.isEmpty()) {
        outcome.detail = QStringLiteral("the apprise command found is not Apprise's Python script");
        return outcome;
    }
    const QString folder = privateFolder();
    if (folder.isEmpty()) {
        outcome.transient = true;
        outcome.detail = QStringLiteral("no private folder for apprise's configuration");
        return outcome;
    }
    const QString config = folder + QStringLiteral("/apprise.txt");
    const auto cleanUp = [&] {
        QFile::remove(config);
        QDir().rmdir(folder);
    };
    if (!writePrivateFile(config, target.url.trimmed().toUtf8() + '\n')) {
        cleanUp();
        outcome.transient = true;
        outcome.detail = QStringLiteral("apprise's configuration could not be written");
        return outcome;
    }

    const QString type = message.event == AlertMessage::Event::Finished ? QStringLiteral("success")
        : message.event == AlertMessage::Event::NeedsYou                ? QStringLiteral("warning")
                                                                        : QStringLiteral("info");
    const QJsonArray arguments{QStringLiteral("--config=") + config, QStringLiteral("--notification-type=") + type,
                               QStringLiteral("--title=") + message.title,
                               QStringLiteral("--body=") + message.body, QStringLiteral("-v")};

    // A child started beforehand has imported apprise already: the alert goes out at once.
    std::unique_ptr<QProcess> child;
    if (warm && *warm && (*warm)->state() == QProcess::Running && (*warm)->program() == interpreter)
        child = std::move(*warm);
    else
        child = startApprise(interpreter);
    if (!child) {
        cleanUp();
        outcome.transient = true;
        outcome.detail = QStringLiteral("apprise could not be started");
        return outcome;
    }
    child->write(QJsonDocument(arguments).toJson(QJsonDocument::Compact));
    child->closeWriteChannel();

    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    bool timedOut = false;
    bool cancelled = false;
    while (child->state() != QProcess::NotRunning) {
        child->waitForFinished(100);
        output += child->readAll();
        if (output.size() > 64 * 1024)
            output = output.right(16 * 1024);
        if (cancel && cancel->load()) {
            cancelled = true;
            break;
        }
        if (timer.elapsed() >= options.appriseTimeoutMs) {
            timedOut = true;
            break;
        }
    }
    if (child->state() != QProcess::NotRunning) {
        child->kill();
        child->waitForFinished(2000);
    }
    output += child->readAll();
    cleanUp();
    // The next one gets ready (a sender thread's; the dialog's test has none).
    if (warm && !cancelled)
        *warm = startApprise(interpreter);

    if (timedOut || cancelled) {
        outcome.transient = !cancelled;
        outcome.detail = QStringLiteral("apprise gave no answer within %1 s").arg(options.appriseTimeoutMs / 1000.0);
        return outcome;
    }
    const int code = child->exitStatus() == QProcess::NormalExit ? child->exitCode() : -1;
    if (code == 0) {
        outcome.delivered = true;
        outcome.detail = QStringLiteral("apprise reported success");
        return outcome;
    }
    if (output.contains("No module named 'apprise'")) {
        outcome.detail = kInstallHint;
        return outcome;
    }
    // A URL apprise cannot read leaves it nothing to send to (exit 1 as well): waiting
    // will not mend that. Otherwise 1 is a service that refused or could not be reached.
    if (output.contains("You must specify at least one server URL")) {
        outcome.detail = QStringLiteral("apprise does not know this URL");
        return outcome;
    }
    outcome.transient = code == 1 || code < 0;
    const QString said = lastWords(output, target);
    outcome.detail = QStringLiteral("apprise exit %1").arg(code) + (said.isEmpty() ? QString() : QStringLiteral(": ") + said);
    return outcome;
}

} // namespace vantrel
