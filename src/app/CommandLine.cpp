/*
 * Turns the program's arguments into one CommandLine value and builds the usage, help and version
 * texts. Parsing neither prints nor exits: a bad command line comes back as Mode::Error with a
 * message, and acting on the mode is left to the caller. The texts are written by hand rather than
 * generated by the parser, so a new option has to be added to the parser's list, the usage line
 * and the help text alike.
 */
#include "CommandLine.h"

#include "ApplicationIdentity.h"
#include "InstalledProgram.h"
#include "MenuModel.h"

#include <QCommandLineParser>

namespace vantrel {

// Checks in order: unknown options and missing values, stray words, then the delay. The first
// failure ends the parse.
CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Makes "-quiet" mean "--quiet"; by default Qt would read it as the separate letters q, u, i,
    // e, t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    const QCommandLineOption pairingCode(QStringLiteral("pairing-code"));
    const QCommandLineOption startDelay(QStringLiteral("start-delay"), QString(), QStringLiteral("SECONDS"));
    const QCommandLineOption quiet(QStringLiteral("quiet"));
    const QCommandLineOption verbose(QStringLiteral("verbose"));
    parser.addOptions({help, version, pairingCode, startDelay, quiet, verbose});

    CommandLine result;
    const auto fail = [&result](const QString &error) {
        result.mode = CommandLine::Mode::Error;
        result.error = error;
        return result;
    };
    // parse() skips the first entry as the program's name and refuses an empty list, so an empty
    // one gets the name put in and ends as a plain Run.
    if (!parser.parse(arguments.isEmpty() ? QStringList{programFileName()} : arguments))
        return fail(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    if (parser.isSet(startDelay)) {
        bool number = false;
        // Given twice, the last value counts. toInt() also returns 0 when it fails, so the flag is
        // what tells "abc" from a real 0; 300 passes, 301, -1 and 2.5 do not.
        const int seconds = parser.value(startDelay).toInt(&number);
        if (!number || seconds < 0 || seconds > kMaxStartDelaySeconds)
            return fail(QStringLiteral("--start-delay takes a whole number of seconds from 0 to %1, not '%2'.")
                            .arg(kMaxStartDelaySeconds)
                            .arg(parser.value(startDelay)));
        result.startDelaySeconds = seconds;
    }
    const QStringList given = parser.optionNames();
    // optionNames() keeps the order given, which isSet() cannot tell. Walking from the end, the
    // first match is the last one given: "--quiet --verbose" meets verbose first and leaves quiet
    // false.
    for (auto it = given.crbegin(); it != given.crend(); ++it) {
        if (*it == QLatin1String("quiet") || *it == QLatin1String("verbose")) {
            result.quiet = *it == QLatin1String("quiet");
            break;
        }
    }
    // Help wins over version, and version over the pairing code, in whatever order they were
    // given. Errors have already returned, so "--help extra" is an Error.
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
    return QStringLiteral("Usage: %1 [--help | --version | --pairing-code | --start-delay SECONDS | --quiet | --verbose]")
        .arg(programFileName());
}

namespace {

QString addressLine(const QString &name, const PhoneAddress &address, const char *environmentVariable,
                    const QString &whenNone)
{
    // A negative width pads on the right: "database" gets three spaces and "companion" two, so
    // both values start in the same column.
    const QString label = QStringLiteral("  %1").arg(name, -11);
    if (!address.isSet())
        return label + whenNone + QLatin1Char('\n');
    return label + shownAddress(address.url) + QStringLiteral(" (from ")
        + sourceText(address.source, environmentVariable) + QStringLiteral(")\n");
}

} // namespace

// The 0-300 in the text is kMaxStartDelaySeconds written out; change them together.
QString helpText(const PhoneAddress &database, const PhoneAddress &companion)
{
    QString text = usageLine() + QStringLiteral("\n\n") + applicationDisplayName()
        + QStringLiteral(" shows this user's claude command-line processes in the status area, tells when one\n"
                         "finishes, and mirrors them to a Realtime Database that the phone companion reads. Without\n"
                         "an option it runs until Quit in its menu, SIGTERM, SIGINT or SIGHUP; one copy runs per user\n"
                         "and preferences folder.\n"
                         "\n"
                         "Options:\n"
                         "  -h, --help               show this help and exit\n"
                         "  -v, --version            show the version and exit\n"
                         "  --pairing-code           print the pairing code and its QR code, then exit\n"
                         "                           (creates the code when there is none yet)\n"
                         "  --start-delay SECONDS    wait up to SECONDS (0-300) for the desktop's status area\n"
                         "                           before starting; the login start uses it\n"
                         "  --quiet                  print warnings and errors only; the desktop entry and the\n"
                         "                           login start use it, so the journal stays small\n"
                         "  --verbose                print every diagnostic line (the default); the last of\n"
                         "                           --quiet and --verbose wins\n"
                         "\n"
                         "Phone companion (set in Settings → Phone…; VANTREL_DATABASE_URL and\n"
                         "VANTREL_COMPANION_URL in the environment apply when nothing is set there):\n");
    if (!database.isSet())
        text += QStringLiteral("  ") + phoneMirrorOffText() + QLatin1Char('\n');
    text += addressLine(QStringLiteral("database"), database, "VANTREL_DATABASE_URL", QStringLiteral("not set"));
    text += addressLine(QStringLiteral("companion"), companion, "VANTREL_COMPANION_URL",
                        QStringLiteral("not set (the QR code holds the bare code)"));
    return text;
}

QString versionLine()
{
    // QStringLiteral needs VANTREL_VERSION to be defined as a quoted string literal at build time.
    return applicationDisplayName() + QLatin1Char(' ') + QStringLiteral(VANTREL_VERSION);
}

} // namespace vantrel
