#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

namespace vantrel {

// A write-only client of a Realtime Database. Paths are relative to the root,
// segments separated by "/". Calls return at once from any thread; delivery,
// retries and ordering per node are the client's business.
class RealtimeDatabase
{
public:
    virtual ~RealtimeDatabase() = default;
    // Replaces the node at path by the document.
    virtual void setValue(const QString &path, const QJsonObject &document) = 0;
    // Deletes the node at path and everything below it.
    virtual void removeValue(const QString &path) = 0;
};

// The database URL: the environment's VANTREL_DATABASE_URL, else the build-time setting;
// empty when neither is set.
QString configuredDatabaseUrl();

// A client for baseUrl, or nullptr when baseUrl is empty.
std::unique_ptr<RealtimeDatabase> makeRealtimeDatabase(const QString &baseUrl);

} // namespace vantrel
