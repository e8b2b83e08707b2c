#pragma once

#include "PhoneAddresses.h"

#include <QString>
#include <QStringList>

namespace vantrel {

// What the command line asks for. The program takes only these options.
struct CommandLine
{
    enum class Mode { Run, Help, Version, PairingCode, Error };
    Mode mode = Mode::Run;
    int startDelaySeconds = 0; // Run: wait up to this long for the desktop's status area
    // Run: only warnings and errors on standard output (--quiet), as the desktop entry
    // and the login start ask; --verbose asks for every line again. The last one given
    // wins, so a user can add --verbose to the desktop's command.
    bool quiet = false;
    QString error;             // Error: what is wrong, one line
};

constexpr int kMaxStartDelaySeconds = 300;

// `arguments` as main() gets them, the program's name first.
CommandLine parseCommandLine(const QStringList &arguments);

// "Usage: vantrel-monitor [--help | --version | --pairing-code | --start-delay SECONDS | --quiet | --verbose]"
QString usageLine();
// The whole --help text, lines ending in '\n', with the phone companion's addresses
// as they are set now.
QString helpText(const PhoneAddress &database, const PhoneAddress &companion);

// The options the desktop entry and the login start pass: the user's journal gets
// warnings and errors only.
inline QString desktopStartOption() { return QStringLiteral("--quiet"); }
// "Vantrel Monitor <version>"
QString versionLine();

} // namespace vantrel
