#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vantrel {

enum class AlertStyle { Informational, Warning, Critical };

struct AlertRequest
{
    AlertStyle style = AlertStyle::Informational;
    QString message;
    QString informative;
    QStringList buttons;                // in order; the first is the default
    std::optional<QString> editableText; // a one-line field, pre-filled
};

struct AlertAnswer
{
    int button = -1; // index into the buttons; -1 when dismissed otherwise
    QString editableText;
};

// Modal alerts. Every text is shown as plain text, exactly as given.
class Alerts
{
public:
    virtual ~Alerts() = default;
    virtual AlertAnswer show(const AlertRequest &request) = 0;
};

std::unique_ptr<Alerts> makeDialogAlerts();

} // namespace vantrel
