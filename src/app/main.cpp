#include "AppDelegate.h"
#include "Preferences.h"

#include <QApplication>
#include <QCoreApplication>

#include <clocale>
#include <cstdlib>
#include <memory>

#ifdef VANTREL_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace {

// Whether a graphical session can be reached. Without one (SSH, a server) the
// program runs headless instead of aborting in the windowing plugin.
bool displayAvailable()
{
#ifdef Q_OS_MACOS
    return true;
#else
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return true; // chosen explicitly
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
#ifdef VANTREL_HAVE_XCB
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const bool reachable = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return reachable;
#else
    return true;
#endif
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    const bool gui = displayAvailable();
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
