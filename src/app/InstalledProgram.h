#pragma once

#include <QString>

namespace vantrel {

// The program's file name wherever it is installed.
inline QString programFileName()
{
    return QStringLiteral("vantrel-monitor");
}

// Whether `program` is an installed copy: its desktop entry lies in the share/ folder
// beside its bin/ folder, as `cmake --install` and the package put them.
bool isInstalledProgram(const QString &program);

// What the login start runs: the running program when it is installed; else the first
// installed copy on `searchPath` (PATH's form: folders separated by ':'); else the
// running program, by its absolute path.
QString programForLoginStart(const QString &runningProgram, const QString &searchPath);

} // namespace vantrel
