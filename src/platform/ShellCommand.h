#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>

namespace vantrel {

struct ShellResult
{
    enum class Outcome { StartFailed, TimedOut, Finished };
    Outcome outcome = Outcome::StartFailed;
    QByteArray output; // standard output, when Finished
    QString error;     // description, when StartFailed
};

// Runs `/bin/bash -c commandLine` with standard output on a pipe and waits at most
// `limit`, counted from right after the start. The child leads its own process
// group, so a time-out ends the whole pipeline (SIGTERM, then SIGKILL for anything
// that lingers) and nothing is left behind. Standard error is discarded, so it can
// never fill up and block the child.
ShellResult runShellCommand(const QString &commandLine, std::chrono::milliseconds limit);

} // namespace vantrel
