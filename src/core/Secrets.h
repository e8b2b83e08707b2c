#pragma once

#include <QString>

namespace vantrel {

// What stands for a masked value.
inline const QString kMaskedValue = QStringLiteral("•••");

// Whether an option, variable, header, JSON or query key of this name carries a
// secret: one of its parts (split at "-", "_", ".", and between a small and a capital
// letter: "accessToken" -> "access", "token") is or ends in token, secret, password,
// passwd, key, auth, credential or bearer ("apikey", "oauth"), or is pass, pwd,
// cookie, passphrase, authorization or authentication. "max-tokens" and "keyboard"
// are not.
bool namesASecret(const QString &name);

// A command line with the values of likely secrets replaced by "•••", so that it can
// be shown, logged and mirrored. Values of names that carry a secret (namesASecret)
// in every form a command line passes them: "--name=value", "--name value",
// "NAME=value", headers ("name: value", "name:value", "-H 'Authorization: Bearer …'")
// and JSON ("\"name\": \"value\""); query parameters of URLs ("?token=…",
// "&access_token=…"); passwords in URLs ("https://user:…@host"); the value after
// "Bearer"; and tokens shaped like well-known API keys ("sk-…", "ghp_…", "xoxb-…",
// "AKIA…"). Everything else stays as it is.
QString maskSecrets(const QString &command);

// Text without the invisible formatting controls (Unicode's format characters): the
// bidirectional embeddings, overrides, isolates and marks, which could make a name or
// a command read as something else, zero-width spaces and marks (U+200B…U+200F), word
// joiners, the byte order mark, soft hyphens, tags. A joiner stays only where a
// script or an emoji sequence needs it: U+200D between two pictographs, U+200C/U+200D
// between two letters of a joining script (Arabic, Indic). The visible number signs
// (U+0600…) stay.
QString withoutInvisibleControls(const QString &text);

// withoutInvisibleControls, and without control characters (C0, DEL, C1) and whole
// terminal escape sequences (CSI "ESC[…", OSC "ESC]…BEL" or "ESC]…ESC\\", DCS, SOS,
// PM, APC, their 8-bit forms, and the short escapes); tabs and line or paragraph
// breaks become a blank, so that a text stays on its one line.
QString withoutControls(const QString &text);

// `text` whole when it has at most `limit` UTF-16 units, else its first user-perceived
// characters and "…", `limit` units in all.
QString cutText(const QString &text, int limit);

// Any text from outside as the program writes it out (diagnostic lines, notifications,
// the menu, the tooltip, window titles and dialogs, documents): controls, escape
// sequences and invisible formatting dropped (withoutControls), secrets masked.
QString writtenText(const QString &text);
// The same, cut to `limit` UTF-16 units with "…" (cutText).
QString writtenText(const QString &text, int limit);

} // namespace vantrel
