#pragma once

#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace vantrel {

// A hint or an answer under a field: plain text (never rich text, whatever it holds),
// wrapped, a little smaller than the dialog's own text.
inline QLabel *smallLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    return label;
}

} // namespace vantrel
