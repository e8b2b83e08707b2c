#pragma once

#include <QObject>

class QSocketNotifier;

namespace vantrel {

// SIGTERM, SIGINT and SIGHUP end the program as the Quit command does. The handler
// only writes the signal's number into a pipe (the one thing a handler may safely
// do); the main thread reads it through a socket notifier and emits received().
// SIGPIPE is ignored: a closed standard output must never kill the program.
class QuitSignals : public QObject
{
    Q_OBJECT
public:
    // Installs the handlers; call once, as early as possible. Signals that arrive before
    // an instance exists wait in the pipe.
    static bool install();

    // Needs the application object. One instance.
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

signals:
    void received(int signalNumber);

private:
    QSocketNotifier *m_notifier = nullptr;
};

// "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
QString signalName(int signalNumber);

} // namespace vantrel
