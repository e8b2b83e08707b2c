#include "AppDelegate.h"
#include "Desktop.h"
#include "Preferences.h"

#include <QApplication>
#include <QCoreApplication>

#include <clocale>
#include <cstdlib>
#include <memory>

int main(int argc, char *argv[])
{
    const bool gui = vantrel::graphicalSessionAvailable();
    std::unique_ptr<QCoreApplication> app;
    if (gui) {
        auto *application = new QApplication(argc, argv);
        application->setQuitOnLastWindowClosed(false); // closing the pairing window never ends the program
        app.reset(application);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Qt adopts the user's locale; numbers in the diagnostics stay in the C form.
    std::setlocale(LC_NUMERIC, "C");
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("vantrel-monitor"));

    std::shared_ptr<vantrel::Preferences> preferences = vantrel::makeUserPreferences();
    vantrel::AppDelegate delegate(vantrel::makeDefaultAppServices(preferences, gui));
    delegate.applicationDidFinishLaunching();
    return app->exec();
}
