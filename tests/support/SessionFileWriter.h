#pragma once

// What a test needs to play a claude session's part: the start time the CLI writes into
// its session file, and the file written the way the CLI writes it.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <cstdio>
#include <sys/types.h>

namespace vantrel::testing {

// The process's start time in clock ticks (field 22 of /proc/<pid>/stat), as the CLI writes it.
inline quint64 startTicks(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

// Written as the CLI does: the new file takes the old one's place at once.
inline bool writeSession(const QString &path, const QByteArray &json)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path + QStringLiteral(".tmp"));
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size())
        return false;
    file.close();
    return std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0;
}

} // namespace vantrel::testing
