/*
 * Collects log lines through the process's log sink, under a mutex so that lines may arrive from
 * other threads while a test reads them.
 */
#pragma once

#include "Log.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace vantrel::testing {

// Captures the diagnostic lines for the life of the object.
class CapturedLog
{
public:
    CapturedLog()
    {
        setLogSink([this](const QString &line) {
            QMutexLocker lock(&m_mutex);
            m_lines.append(line);
        });
    }
    // The sink holds this object's address, so it must go first.
    ~CapturedLog() { setLogSink(nullptr); }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    QStringList take()
    {
        QMutexLocker lock(&m_mutex);
        QStringList lines = m_lines;
        m_lines.clear();
        return lines;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace vantrel::testing
