#pragma once

#include "ClaudeProcess.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVector>

namespace vantrel {

// Every word's first letter upper case, the rest lower case; words are
// separated by spaces, tabs and line breaks, which are kept.
QString capitalized(const QString &text);

// "Idle", "Running", "Done", or the capitalised status.
QString statusDisplayWord(const QString &status);

// Records sorted by number, stable with respect to the given order.
QVector<ClaudeProcess> sortedByNumber(QVector<ClaudeProcess> records);

// The status-bar title: "  " + words joined by " | "; with no instance, empty
// when the item shows an image, "□" otherwise.
// An instance waiting on its user shows "Needs you: <reason>" in place of its status
// (`waits`: pid -> reason).
// With `names` (pid -> the instance's name), each word is "<name>: <word>", at most
// kTitleInstanceLimit of them and then "+N more", so that a tooltip says which instance
// is which.
QString statusTitle(const QVector<ClaudeProcess> &records, bool itemHasImage,
                    const QHash<qint64, QString> &waits = {}, const QHash<qint64, QString> &names = {});
constexpr int kTitleInstanceLimit = 15;
constexpr int kTitleNameLimit = 40;

// "Needs you: permission prompt"
QString needsYouText(const QString &reason);

} // namespace vantrel
