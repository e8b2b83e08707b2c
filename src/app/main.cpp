#include "Log.h"
#include "Preferences.h"
#include "VantrelMonitor.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("vantrel-monitor"));

    std::shared_ptr<vantrel::Preferences> preferences = vantrel::makeUserPreferences();
    vantrel::VantrelMonitor monitor(nullptr, vantrel::makeDefaultMonitorServices(preferences));
    monitor.startMonitoring();
    return app.exec();
}
