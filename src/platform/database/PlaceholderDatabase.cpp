/*
 * Reads the URL from the environment but makes no database, returning null.
 */
#include "RealtimeDatabase.h"
namespace vantrel {
QString configuredDatabaseUrl() { return QString::fromLocal8Bit(qgetenv("VANTREL_DATABASE_URL")); }
std::unique_ptr<RealtimeDatabase> makeRealtimeDatabase(const QString &) { return nullptr; }
} // namespace vantrel
