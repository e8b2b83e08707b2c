#pragma once

#include "LoginItem.h"

#include <QString>

#include <optional>

namespace vantrel {

// One argument of a desktop entry's Exec key, written so that every launcher reads
// it back as exactly `argument`: quoted when it holds a reserved character, field
// codes ("%") doubled, then escaped as a string value. nullopt for text a desktop
// entry cannot carry (control characters).
std::optional<QString> desktopExecArgument(const QString &argument);

// The login start of the XDG autostart standard: a desktop entry named
// after the application id in $XDG_CONFIG_HOME/autostart. Turning it off removes the
// entry. An entry that a desktop's settings switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false) counts as off.
class XdgAutostart final : public LoginItem
{
public:
    // Seconds the started program waits for the desktop's status area at most.
    static constexpr int kStartDelaySeconds = 5;

    XdgAutostart(QString autostartFolder, QString program);

    bool isEnabled() const override;
    bool setEnabled(bool enabled, QString *error) override;

    QString entryPath() const;
    // The entry as written, or nullopt when the program path cannot be carried (control
    // characters, or a "%", which GLib's launcher does not read back).
    std::optional<QByteArray> entryText() const;

private:
    QString m_folder;
    QString m_program;
};

// The autostart folder of this user: $XDG_CONFIG_HOME/autostart (~/.config/autostart).
QString userAutostartFolder();

} // namespace vantrel
