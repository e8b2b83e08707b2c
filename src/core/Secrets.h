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
// a command read as something else, zero-width spaces, word joiners, the byte order
// mark, soft hyphens, tags. The joiners that scripts and emoji sequences need
// (U+200C, U+200D) and the visible number signs (U+0600…) stay.
QString withoutInvisibleControls(const QString &text);

// Any text as the program writes it out (diagnostic lines, notifications, window
// titles, documents): invisible controls dropped, secrets masked.
QString writtenText(const QString &text);

} // namespace vantrel
