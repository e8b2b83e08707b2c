#pragma once

#include "Log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QThread>

#include <mutex>

namespace vantrel::test {

// QtDBus and QProcess want an application object; one serves the whole test program.
inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "notifier-test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// Pumps the main thread's events until done() holds or timeoutMs has passed.
template <typename Done>
bool waitUntil(Done done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return true;
}

// Takes the diagnostic lines instead of printing them, from any thread.
class LogCapture
{
public:
    LogCapture()
    {
        setLogSink([this](const QString &line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_ << line;
        });
    }
    ~LogCapture() { setLogSink(nullptr); }

    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

} // namespace vantrel::test
