/*
 * Runs one short `ps` pipeline per sample and keeps nothing between calls, so no reading depends
 * on an earlier one.
 */
#include "ProcessMetricsSource.h"
#include "ShellCommand.h"

namespace vantrel {
namespace {

class PsQueryMetricsSource final : public ProcessMetricsSource
{
public:
    // `ps` supplies the CPU average itself, so no baseline is needed.
    void begin(qint64) override {}
    void forget(qint64) override {}

    ProcessMetrics sample(qint64 pid) override
    {
        const ShellResult result = runShellCommand(QStringLiteral("ps -p ") + QString::number(pid)
                                                       + QStringLiteral(" -o %cpu=,%mem=,rss= 2>/dev/null | head -1"),
                                                   std::chrono::milliseconds(200));
        if (result.outcome != ShellResult::Outcome::Finished)
            return {};
        const std::optional<QString> text = decodeUtf8(result.output);
        // For a pid that has gone `ps` prints nothing, which still counts as Finished, hence this
        // check.
        if (!text || text->isEmpty())
            return {};
        return parseMetricsLine(*text);
    }
};

} // namespace

std::unique_ptr<ProcessMetricsSource> makePsQueryMetricsSource()
{
    return std::make_unique<PsQueryMetricsSource>();
}

} // namespace vantrel
