#pragma once

#include <QString>
#include <QStringList>

namespace vantrel {

// What the command line asks for. The program takes only these options.
struct CommandLine
{
    enum class Mode { Run, Help, Version, PairingCode, Error };
    Mode mode = Mode::Run;
    int startDelaySeconds = 0; // Run: wait up to this long for the desktop's status area
    QString error;             // Error: what is wrong, one line
};

constexpr int kMaxStartDelaySeconds = 300;

// `arguments` as main() gets them, the program's name first.
CommandLine parseCommandLine(const QStringList &arguments);

// "Usage: vantrel-monitor [--help | --version | --pairing-code | --start-delay SECONDS]"
QString usageLine();
// The whole --help text, lines ending in '\n'.
QString helpText();
// "Vantrel Monitor <version>"
QString versionLine();

} // namespace vantrel
