#pragma once

#include <QString>

struct pids_info;

namespace vantrel {

// What window focus needs to know about one process.
struct ProcessFacts
{
    qint64 parentPid = 0;
    QString commandName;    // the kernel's comm (at most 15 characters)
    QString executableName; // base name of the executable; empty when unreadable
};

// Reads process facts through libproc2. One reader serves many look-ups, so a
// walk up the process tree or a pass over all client windows sets up once.
class ProcessReader
{
public:
    ProcessReader();
    ~ProcessReader();
    ProcessReader(const ProcessReader &) = delete;
    ProcessReader &operator=(const ProcessReader &) = delete;

    // False when the process does not exist (or /proc cannot be read).
    bool read(qint64 pid, ProcessFacts *facts);
    // False when the process table cannot be read at all.
    bool usable() const { return m_info != nullptr; }

private:
    pids_info *m_info = nullptr;
};

} // namespace vantrel
