#pragma once

// The Linux back-ends, each in a file of this folder; LinuxBackends.cpp hands them
// out through the platform's factories.

#include <QtGlobal>

#include <memory>
#include <optional>

namespace vantrel {

class Notifier;
class ProcessListing;
class ProcessMetricsSource;
class OutputCounterSource;
class SessionStatusSource;
class WorkingFolderSource;
class WindowFocus;

// The process table read from /proc through libproc2, listing what the ps pipeline
// would; null when it cannot reproduce the pipeline here (a ps personality, or a
// locale other than the environment's).
std::unique_ptr<ProcessListing> makeProcfsProcessListing();
// Figures of single processes from /proc/<pid>/stat.
std::unique_ptr<ProcessMetricsSource> makeProcStatMetricsSource();
// The freedesktop notification service on the session bus.
std::unique_ptr<Notifier> makeFreedesktopNotifier();
// EWMH window focus on X11.
std::unique_ptr<WindowFocus> makeX11WindowFocus();
// The session files of claude processes, found through their own environments.
std::unique_ptr<SessionStatusSource> makeClaudeSessionFiles();
// What a process wrote, from /proc/<pid>/io.
std::unique_ptr<OutputCounterSource> makeProcIoCounters();
std::unique_ptr<WorkingFolderSource> makeProcWorkingFolders();
// A session's permission prompt, read afresh from its session file and transcript.
struct PromptNow;
std::optional<PromptNow> readPromptNow(qint64 pid);
// Whether the X server named by DISPLAY accepts a connection.
bool x11DisplayReachable();

} // namespace vantrel
