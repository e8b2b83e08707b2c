#pragma once

#include <QString>

namespace vantrel {

// Shortens a raw command line to the form shown for an instance
// ("node /usr/local/bin/claude --resume" -> "claude --resume").
QString extractMeaningfulCommand(const QString &rawCommand);

} // namespace vantrel
