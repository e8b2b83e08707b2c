#pragma once

#include <QString>

#include <memory>

namespace vantrel {

// Starting the program when the user logs in to the desktop.
class LoginItem
{
public:
    virtual ~LoginItem() = default;
    // Whether the desktop will start the program at the next login.
    virtual bool isEnabled() const = 0;
    // Returns false, with a human-readable reason, when the change could not be made.
    virtual bool setEnabled(bool enabled, QString *error) = 0;
};

// The platform's way (an XDG autostart entry on Linux) of starting `program` at login;
// null where the platform has none here.
std::unique_ptr<LoginItem> makeLoginItem(const QString &program);

} // namespace vantrel
