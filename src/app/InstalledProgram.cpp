/*
 * Tells an installed copy of the program from a loose one by the desktop entry near it, and uses
 * that test to choose the path the login start runs.
 */
#include "InstalledProgram.h"

#include "ApplicationIdentity.h"

#include <QDir>
#include <QFileInfo>

namespace vantrel {

bool isInstalledProgram(const QString &program)
{
    const QFileInfo file(program);
    if (!file.isFile() || !file.isExecutable())
        return false;
    // For /usr/bin/x this cleans up to /usr/share/applications, by text alone, without following
    // links.
    const QString entry = file.absolutePath() + QStringLiteral("/../share/applications/") + applicationId()
        + QStringLiteral(".desktop");
    return QFileInfo(QDir::cleanPath(entry)).isFile();
}

QString programForLoginStart(const QString &runningProgram, const QString &searchPath)
{
    if (isInstalledProgram(runningProgram))
        return QFileInfo(runningProgram).absoluteFilePath();
    for (const QString &folder : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString candidate = QDir(folder).absoluteFilePath(programFileName());
        // A relative folder would depend on the current directory, so it is skipped.
        if (QDir::isAbsolutePath(folder) && isInstalledProgram(candidate))
            return QDir::cleanPath(candidate);
    }
    return QFileInfo(runningProgram).absoluteFilePath();
}

} // namespace vantrel
