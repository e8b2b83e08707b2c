#pragma once

// The loopback ntfy stand-in (tests/platform/alerts/ntfy-standin.mjs), started and
// stopped by the test that uses it: the publish API as ntfy documents it, or a plain
// receiver that records whatever is posted (Apprise's json://).

#include "PushService.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

namespace vantrel::testing {

class NtfyStandIn
{
public:
    // `arguments`: --token tk_…, --user U --password P, --receiver, --hold-ms N.
    explicit NtfyStandIn(const QStringList &arguments = {})
    {
        const QString script = qEnvironmentVariable("VANTREL_SOURCE_DIR")
            + QStringLiteral("/tests/platform/alerts/ntfy-standin.mjs");
        m_process.setProgram(QStringLiteral("node"));
        m_process.setArguments(QStringList{script} + arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return;
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < 10000)
            m_process.waitForReadyRead(200);
        const QJsonObject line = QJsonDocument::fromJson(m_process.readLine()).object();
        m_port = line.value(QStringLiteral("port")).toInt();
    }
    ~NtfyStandIn() { stop(); }
    NtfyStandIn(const NtfyStandIn &) = delete;
    NtfyStandIn &operator=(const NtfyStandIn &) = delete;

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    int port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    QString url(const QString &path = QStringLiteral("/")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }

    // Every request so far: {method, path, headers, body, message?} (message: what ntfy published).
    QJsonArray requests() const
    {
        return jsonOf(httpRequest("GET", QUrl(url(QStringLiteral("/_test/requests")))).body).toArray();
    }
    // The messages published so far, as ntfy read them.
    QJsonArray messages() const
    {
        QJsonArray published;
        for (const QJsonValue &request : requests()) {
            if (request.toObject().contains(QStringLiteral("message")))
                published.append(request.toObject().value(QStringLiteral("message")));
        }
        return published;
    }
    // Waits (serving events) until at least `count` requests were made, or `timeoutMs` passed.
    QJsonArray waitForRequests(int count, int timeoutMs, bool published = false) const
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            const QJsonArray seen = published ? messages() : requests();
            if (seen.size() >= count || timer.elapsed() > timeoutMs)
                return seen;
            QThread::msleep(50);
        }
    }
    // The next `times` publishes are answered with `status` (and Retry-After when given).
    bool script(int status, int times, const QString &retryAfter = QString()) const
    {
        QJsonObject answer{{QStringLiteral("status"), status}, {QStringLiteral("times"), times}};
        if (!retryAfter.isNull())
            answer.insert(QStringLiteral("retryAfter"), retryAfter);
        return httpRequest("POST", QUrl(url(QStringLiteral("/_test/script"))), QJsonDocument(answer).toJson()).status
            == 200;
    }
    bool hold(int ms) const
    {
        return httpRequest("POST", QUrl(url(QStringLiteral("/_test/hold"))),
                           QJsonDocument(QJsonObject{{QStringLiteral("ms"), ms}}).toJson())
                   .status
            == 200;
    }

private:
    QProcess m_process;
    int m_port = 0;
};

} // namespace vantrel::testing
