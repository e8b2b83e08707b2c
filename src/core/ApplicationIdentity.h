#pragma once

#include <QString>

namespace vantrel {

// One application id, in reverse-DNS form, names the program everywhere the desktop
// needs to recognise it: the desktop entry's file name, the icon name, the
// notifications' "desktop-entry" hint, the AppStream component and the login start.
// CMake holds the value (VANTREL_APPLICATION_ID) so the installed files agree with it.
inline QString applicationId()
{
    return QStringLiteral(VANTREL_APPLICATION_ID);
}

// The name people see: the status item's title, the notifications' sender, --version.
inline QString applicationDisplayName()
{
    return QStringLiteral("Vantrel Monitor");
}

} // namespace vantrel
