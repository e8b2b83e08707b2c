/*
 * Lets tests script alerts: answer() queues replies beforehand, and show() logs each request and
 * returns the oldest reply at once.
 */
#pragma once

#include "Alerts.h"

#include <deque>
#include <vector>

namespace vantrel::testing {

// Answers alerts from a queue (default: the first button, field unchanged) and
// records every request.
class ScriptedAlerts final : public Alerts
{
public:
    std::vector<AlertRequest> shown;
    // Fill this through answer(): show() pops it in step with m_keepText, so both need equal
    // lengths.
    std::deque<AlertAnswer> answers;

    void answer(int button, std::optional<QString> text = std::nullopt)
    {
        AlertAnswer next;
        next.button = button;
        next.editableText = text.value_or(QString());
        answers.push_back(next);
        m_keepText.push_back(!text.has_value());
    }

    AlertAnswer show(const AlertRequest &request) override
    {
        shown.push_back(request);
        if (answers.empty())
            return AlertAnswer{0, request.editableText.value_or(QString())};
        AlertAnswer next = answers.front();
        answers.pop_front();
        const bool keep = m_keepText.front();
        m_keepText.pop_front();
        // The field's text is known only once the request arrives.
        if (keep)
            next.editableText = request.editableText.value_or(QString());
        return next;
    }

private:
    // True where answer() got no text; an explicit empty string gives false and blanks the field.
    std::deque<bool> m_keepText;
};

} // namespace vantrel::testing
