#pragma once

#include <QString>

namespace vantrel {

// What stands for a masked value.
inline const QString kMaskedValue = QStringLiteral("•••");

// A command line with the values of likely secrets replaced by "•••", so that it can
// be shown, logged and mirrored: values of options and environment-style assignments
// whose name has a part such as key, token, secret or password ("--api-key=…",
// "--token …", "ANTHROPIC_API_KEY=…"), passwords in URLs ("https://user:…@host"),
// the value after "Bearer", and tokens shaped like well-known API keys ("sk-…",
// "ghp_…", "xoxb-…", "AKIA…"). Everything else stays as it is.
QString maskSecrets(const QString &command);

// Text with the Unicode bidirectional controls removed (embeddings, overrides,
// isolates and the directional marks), which could make a name or a command shown
// in the menu read as something else.
QString withoutBidiControls(const QString &text);

} // namespace vantrel
