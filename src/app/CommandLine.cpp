#include "CommandLine.h"

#include "ApplicationIdentity.h"
#include "InstalledProgram.h"

#include <QCommandLineParser>

namespace vantrel {

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    const QCommandLineOption pairingCode(QStringLiteral("pairing-code"));
    const QCommandLineOption startDelay(QStringLiteral("start-delay"), QString(), QStringLiteral("SECONDS"));
    parser.addOptions({help, version, pairingCode, startDelay});

    CommandLine result;
    const auto fail = [&result](const QString &error) {
        result.mode = CommandLine::Mode::Error;
        result.error = error;
        return result;
    };
    if (!parser.parse(arguments.isEmpty() ? QStringList{programFileName()} : arguments))
        return fail(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    if (parser.isSet(startDelay)) {
        bool number = false;
        const int seconds = parser.value(startDelay).toInt(&number);
        if (!number || seconds < 0 || seconds > kMaxStartDelaySeconds)
            return fail(QStringLiteral("--start-delay takes a whole number of seconds from 0 to %1, not '%2'.")
                            .arg(kMaxStartDelaySeconds)
                            .arg(parser.value(startDelay)));
        result.startDelaySeconds = seconds;
    }
    if (parser.isSet(help))
        result.mode = CommandLine::Mode::Help;
    else if (parser.isSet(version))
        result.mode = CommandLine::Mode::Version;
    else if (parser.isSet(pairingCode))
        result.mode = CommandLine::Mode::PairingCode;
    return result;
}

QString usageLine()
{
    return QStringLiteral("Usage: %1 [--help | --version | --pairing-code | --start-delay SECONDS]").arg(programFileName());
}

QString helpText()
{
    return usageLine() + QStringLiteral("\n\n") + applicationDisplayName()
        + QStringLiteral(" shows this user's claude command-line processes in the status area, tells when one\n"
                         "finishes, and mirrors them to the paired phone. Without an option it runs until Quit in\n"
                         "its menu, SIGTERM, SIGINT or SIGHUP; one copy runs per user and preferences folder.\n"
                         "\n"
                         "Options:\n"
                         "  -h, --help               show this help and exit\n"
                         "  -v, --version            show the version and exit\n"
                         "  --pairing-code           print the pairing code and its QR code, then exit\n"
                         "                           (creates the code when there is none yet)\n"
                         "  --start-delay SECONDS    wait up to SECONDS (0-300) for the desktop's status area\n"
                         "                           before starting; the login start uses it\n");
}

QString versionLine()
{
    return applicationDisplayName() + QLatin1Char(' ') + QStringLiteral(VANTREL_VERSION);
}

} // namespace vantrel
