// What the database client writes when: slots, order between overlapping nodes,
// batches, and the delays after failures and refusals, on an injected time.

#include "WriteSchedule.h"

#include <gtest/gtest.h>

using namespace vantrel;
using Verdict = WriteSchedule::Verdict;
using Request = WriteSchedule::Request;

namespace {

// Neither maximum is a doubling of its first delay, so the cap shows in the results: failures wait
// 100, 200, then 350 instead of 400, and refusals 1000, 2000, then 3000 instead of 4000.
WriteSchedule::Delays delays()
{
    WriteSchedule::Delays d;
    d.initialRetryMs = 100;
    d.maxRetryMs = 350;
    d.initialRefusalMs = 1000;
    d.maxRefusalMs = 3000;
    return d;
}

WriteSchedule::Change put(const char *body) { return WriteSchedule::Change{false, body, {}}; }
WriteSchedule::Change removal() { return WriteSchedule::Change{true, {}, {}}; }

// "PATCH a/b: a/b/1={..} a/b/2={..}" — one request, as it would go out.
std::string describe(const Request &request)
{
    // Indexed by the numeric value of the method, so the order here must match that of its
    // enumerators.
    static const char *const names[] = {"PUT", "PATCH", "DELETE"};
    std::string text = std::string(names[int(request.method)]) + ' ' + request.path.toStdString() + ':';
    for (const WriteSchedule::Item &item : request.items) {
        text += ' ' + item.node.toStdString();
        // A removal shows its node alone, which keeps it distinct from a write with an empty body,
        // shown as "node=".
        if (!item.change.remove)
            text += '=' + item.change.body.toStdString();
    }
    return text;
}

// Keeps the order of the requests, so comparing with Lines checks the order in which they go out
// as well as their content.
std::vector<std::string> describe(const QList<Request> &requests)
{
    std::vector<std::string> texts;
    for (const Request &request : requests)
        texts.push_back(describe(request));
    return texts;
}

using Lines = std::vector<std::string>;

TEST(WriteSchedule, CanonicalPathsAndTheRoot)
{
    EXPECT_EQ(WriteSchedule::canonical(QStringLiteral("/users//a b/7/")), QStringLiteral("users/a b/7"));
    // A path of nothing but slashes becomes the empty string, the root. submit() turns a change
    // there down by returning false and keeps nothing of it.
    EXPECT_EQ(WriteSchedule::canonical(QStringLiteral("//")), QString());
    WriteSchedule schedule(delays());
    EXPECT_FALSE(schedule.submit(QString(), removal()));
    EXPECT_EQ(schedule.pending(), 0);
}

TEST(WriteSchedule, SiblingsGoAsOnePatchAndTheRestOnTheirOwn)
{
    WriteSchedule schedule(delays());
    schedule.submit("u/c/i/1", put("{1}"));
    schedule.submit("u/c/i/2", put("{2}"));
    schedule.submit("u/c/i/3", removal());
    schedule.submit("u/d/i/9", put("{9}"));
    schedule.submit("top", put("{t}"));
    schedule.submit("u/c/i/4", put("{4}"));
    EXPECT_EQ(schedule.pending(), 6);
    const auto taken = schedule.take(0);
    // Six changes make four requests. The writes below u/c/i share one PATCH, which the fourth
    // joins although it was submitted last; the removal between them goes as its own DELETE. A
    // write without a sibling is a PUT.
    EXPECT_EQ(describe(taken.requests), (Lines{"PATCH u/c/i: u/c/i/1={1} u/c/i/2={2} u/c/i/4={4}",
                                               "DELETE u/c/i/3: u/c/i/3", "PUT u/d/i/9: u/d/i/9={9}",
                                               "PUT top: top={t}"}));
    // Nothing is held back for a later time, so there is no time to wake at.
    EXPECT_FALSE(taken.wakeAtMs);
    // Taking a change does not end it: it counts as pending until its request is settled.
    EXPECT_EQ(schedule.pending(), 6);
    EXPECT_TRUE(schedule.take(0).requests.isEmpty()) << "nothing goes twice";
    for (const Request &request : taken.requests)
        schedule.settle(request, Verdict::Taken, 1);
    EXPECT_EQ(schedule.pending(), 0);
}

TEST(WriteSchedule, OneSlotPerNodeAndTheNewestWins)
{
    WriteSchedule schedule(delays());
    schedule.submit("u/c/i/1", put("{a}"));
    schedule.submit("u/c/i/1", put("{b}"));
    schedule.submit("u/c/i/1", removal());
    schedule.submit("u/c/i/1", put("{c}"));
    // Four submissions to one node leave one change, and the removal among them leaves no trace.
    EXPECT_EQ(schedule.pending(), 1);
    auto taken = schedule.take(0);
    EXPECT_EQ(describe(taken.requests), (Lines{"PUT u/c/i/1: u/c/i/1={c}"}));

    // Written again while under way: one node pending, the newer state goes next.
    schedule.submit("u/c/i/1", put("{d}"));
    schedule.submit("u/c/i/1", put("{e}"));
    EXPECT_EQ(schedule.pending(), 1);
    EXPECT_TRUE(schedule.take(0).requests.isEmpty()) << "one request per node at a time";
    // The older state failed, but the newer one supersedes it.
    schedule.settle(taken.requests.first(), Verdict::Unreachable, 0);
    // The failure at 0 pauses until 100. What goes then is {e} alone: {c} is not retried, and {d}
    // was replaced while it waited.
    EXPECT_TRUE(schedule.take(50).requests.isEmpty()) << "backing off";
    EXPECT_EQ(describe(schedule.take(100).requests), (Lines{"PUT u/c/i/1: u/c/i/1={e}"}));
}

// A change that replaces or removes a node makes waiting changes below it pointless,
// and must not overtake what was submitted before it on an overlapping node.
TEST(WriteSchedule, KeepsSubmissionOrderBetweenOverlappingNodes)
{
    // Each case settles the PATCH under way differently; the removal must be the one thing left to
    // send in all of them.
    const struct {
        const char *name;
        Verdict firstOutcome;
        Lines afterwards;
    } cases[] = {
        // A PATCH of children under way, then the branch removed: the removal waits for
        // it, and a child that has to be retried is not written after the removal.
        {"children taken", Verdict::Taken, {"DELETE u/c: u/c"}},
        {"children retried", Verdict::Unreachable, {"DELETE u/c: u/c"}},
        {"children refused", Verdict::RefusedRetry, {"DELETE u/c: u/c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteSchedule schedule(delays());
        schedule.submit("u/c/i/1", put("{1}"));
        schedule.submit("u/c/i/2", put("{2}"));
        const auto patch = schedule.take(0);
        ASSERT_EQ(describe(patch.requests), (Lines{"PATCH u/c/i: u/c/i/1={1} u/c/i/2={2}"}));
        schedule.submit("u/c/i/1", put("{1b}")); // superseded by the removal below
        schedule.submit("u/c", removal());
        schedule.submit("u/other", put("{o}")); // overlaps nothing
        // The removal of u/c has to wait for the PATCH below it, while u/other shares no branch
        // with it and goes at once.
        EXPECT_EQ(describe(schedule.take(0).requests), (Lines{"PUT u/other: u/other={o}"}));
        // The two children under way, the removal and u/other, which is also under way. The
        // waiting {1b} no longer counts, as the removal swallowed it.
        EXPECT_EQ(schedule.pending(), 4);
        schedule.settle(patch.requests.first(), c.firstOutcome, 0);
        // 10000 lies beyond both the failure delay of 100 and the refusal delay of 1000, so a
        // child kept for a retry would show up here. u/other is not sent again because it was
        // never settled.
        EXPECT_EQ(describe(schedule.take(10000).requests), c.afterwards);
    }
}

TEST(WriteSchedule, ChildrenWrittenAfterAParentReplacementFollowIt)
{
    WriteSchedule schedule(delays());
    schedule.submit("u/c/i", put("{\"1\":{},\"2\":{}}"));
    const auto parent = schedule.take(0);
    ASSERT_EQ(describe(parent.requests), (Lines{"PUT u/c/i: u/c/i={\"1\":{},\"2\":{}}"}));
    schedule.submit("u/c/i/1", put("{1}"));
    schedule.submit("u/c/i/3", put("{3}"));
    // Both children lie below the node being replaced. Sent now, they could reach the server first
    // and be wiped out by the replacement.
    EXPECT_TRUE(schedule.take(0).requests.isEmpty());
    // The parent under way and the two children waiting for it.
    EXPECT_EQ(schedule.pending(), 3);

    // The replacement fails and goes again, still ahead of the children written after it.
    schedule.settle(parent.requests.first(), Verdict::Unreachable, 0);
    EXPECT_TRUE(schedule.take(0).requests.isEmpty());
    const auto again = schedule.take(100);
    EXPECT_EQ(describe(again.requests), (Lines{"PUT u/c/i: u/c/i={\"1\":{},\"2\":{}}"}));
    schedule.settle(again.requests.first(), Verdict::Taken, 100);
    // Once the parent is taken its children are free, and being siblings they share one PATCH.
    EXPECT_EQ(describe(schedule.take(100).requests), (Lines{"PATCH u/c/i: u/c/i/1={1} u/c/i/3={3}"}));
}

TEST(WriteSchedule, AnEarlierWaitingChangeHoldsBackLaterOverlappingOnes)
{
    WriteSchedule schedule(delays());
    schedule.submit("u/c/i", put("{p}"));
    auto taken = schedule.take(0);
    // RefusedRetry keeps {p} for another attempt, and it still blocks what comes later below u/c/i
    // even though it is not under way.
    schedule.settle(taken.requests.first(), Verdict::RefusedRetry, 0); // held until 1000
    schedule.submit("u/c/i/1", put("{1}"));
    schedule.submit("u/d/i/1", put("{d}"));
    taken = schedule.take(500);
    // The child u/c/i/1 was never refused itself, but it waits behind its parent. u/d/i/1 overlaps
    // neither and passes both.
    EXPECT_EQ(describe(taken.requests), (Lines{"PUT u/d/i/1: u/d/i/1={d}"}));
    // The wake time is the end of the refusal, 0 + 1000, when the next waiting change can go.
    EXPECT_EQ(taken.wakeAtMs, 1000);
    taken = schedule.take(1000);
    EXPECT_EQ(describe(taken.requests), (Lines{"PUT u/c/i: u/c/i={p}"}));
    schedule.settle(taken.requests.first(), Verdict::Taken, 1000);
    EXPECT_EQ(describe(schedule.take(1000).requests), (Lines{"PUT u/c/i/1: u/c/i/1={1}"}));
}

TEST(WriteSchedule, FailuresPauseEverythingWithDoublingCappedDelays)
{
    WriteSchedule schedule(delays());
    schedule.submit("u/c/i/1", put("{1}"));
    const auto first = schedule.take(0);
    schedule.settle(first.requests.first(), Verdict::Unreachable, 0);
    // Every node waits out the delay, not only the one that failed.
    schedule.submit("u/d/i/2", put("{2}"));
    const auto waiting = schedule.take(99);
    EXPECT_TRUE(waiting.requests.isEmpty());
    EXPECT_EQ(waiting.wakeAtMs, 100);
    const auto both = schedule.take(100);
    // Released together, yet two requests: the nodes have different parents, so they cannot share
    // a PATCH.
    EXPECT_EQ(describe(both.requests), (Lines{"PUT u/c/i/1: u/c/i/1={1}", "PUT u/d/i/2: u/d/i/2={2}"}));
    // Both fail: the second failure joins the delay the first one set.
    schedule.settle(both.requests[0], Verdict::Unreachable, 100);
    // The failure at 100 doubled the delay to 200 and set the pause to end at 300. This one falls
    // inside that pause and neither doubles the delay again nor moves its end, which would
    // otherwise be later than 300.
    schedule.settle(both.requests[1], Verdict::Unreachable, 150);
    EXPECT_EQ(schedule.take(299).wakeAtMs, 300);
    EXPECT_EQ(schedule.take(300).requests.size(), 2);

    // An answer starts the delays over.
    WriteSchedule rounds(delays());
    qint64 now = 0;
    // The clock starts each round where the last pause ended: 0, 100, 300, 650, and 1000 after the
    // loop. The third delay would be 400 and is capped at 350.
    for (const qint64 delay : {100, 200, 350, 350}) {
        // The failed change is still waiting, so this replaces it in its slot and each round sends
        // exactly one request.
        rounds.submit("u/c/i/1", put("{1}"));
        const auto taken = rounds.take(now);
        ASSERT_EQ(taken.requests.size(), 1);
        rounds.settle(taken.requests.first(), Verdict::Unreachable, now);
        // One millisecond before its end the pause still holds; the next round's take() proves
        // that it is over at the end itself.
        EXPECT_TRUE(rounds.backingOff(now + delay - 1));
        EXPECT_EQ(rounds.take(now + delay - 1).wakeAtMs, now + delay);
        now += delay;
    }
    const auto taken = rounds.take(now);
    ASSERT_EQ(taken.requests.size(), 1);
    rounds.settle(taken.requests.first(), Verdict::Taken, now);
    rounds.submit("u/c/i/1", put("{1}"));
    const auto next = rounds.take(now);
    ASSERT_EQ(next.requests.size(), 1);
    rounds.settle(next.requests.first(), Verdict::Unreachable, now);
    // The Taken at 1000 reset the doubling, so this failure waits 100 again and not 350.
    EXPECT_EQ(rounds.take(now).wakeAtMs, now + 100);
}

// Runs the same rounds for both kinds of refusal. They differ in whether the refused change stays
// pending, but the holds on the node grow alike.
TEST(WriteSchedule, ARefusedNodeWaitsLongerAfterEachRefusalAndTheOthersGoOn)
{
    for (const Verdict verdict : {Verdict::RefusedRetry, Verdict::RefusedDrop}) {
        const bool kept = verdict == Verdict::RefusedRetry;
        SCOPED_TRACE(kept ? "kept" : "dropped");
        WriteSchedule schedule(delays());
        qint64 now = 0;
        // Delays of the four refusals in a row: doubled from 1000, with the third cut from 4000 to
        // 3000. The rounds therefore start at 0, 1000, 3000 and 6000.
        const qint64 holds[] = {1000, 2000, 3000, 3000};
        for (const qint64 hold : holds) {
            schedule.submit("u/c/i/bad", put("{b}"));
            schedule.submit("u/c/i/good", put("{g}"));
            // From the second round on the hold has just run out, so the refused node may go
            // again, but no longer in a batch with its sibling.
            const auto taken = schedule.take(now);
            // A node that was refused goes on its own.
            const Lines expected = now == 0 ? Lines{"PATCH u/c/i: u/c/i/bad={b} u/c/i/good={g}"}
                                            : Lines{"PUT u/c/i/bad: u/c/i/bad={b}", "PUT u/c/i/good: u/c/i/good={g}"};
            ASSERT_EQ(describe(taken.requests), expected);
            if (now == 0) {
                // The batch is refused: each child goes again alone, at once.
                schedule.settle(taken.requests.first(), verdict, now);
                // Even RefusedDrop does not discard the children of a batch, since the refusal
                // does not tell which of them caused it. They go out again at the same time,
                // without a hold.
                const auto alone = schedule.take(now);
                ASSERT_EQ(describe(alone.requests),
                          (Lines{"PUT u/c/i/bad: u/c/i/bad={b}", "PUT u/c/i/good: u/c/i/good={g}"}));
                schedule.settle(alone.requests[0], verdict, now);
                // settle() returns false here, while u/c/i/bad is still refused; it returns true
                // below, when that node is taken at last.
                EXPECT_FALSE(schedule.settle(alone.requests[1], Verdict::Taken, now));
            } else {
                schedule.settle(taken.requests[0], verdict, now);
                EXPECT_FALSE(schedule.settle(taken.requests[1], Verdict::Taken, now));
            }
            EXPECT_TRUE(schedule.refusing());
            // With RefusedRetry the refused {b} stays as the one pending change; with RefusedDrop
            // it is gone, though the node itself remains held.
            EXPECT_EQ(schedule.pending(), kept ? 1 : 0);
            // Written every tick meanwhile, the refused node keeps one slot and waits.
            for (qint64 t = now + 1; t < now + hold; t += 400) {
                // In the first round the ticks fall at 1, 401 and 801, all before the hold ends at
                // 1000.
                schedule.submit("u/c/i/bad", put("{b}"));
                schedule.submit("u/c/i/good", put("{g}"));
                const auto tick = schedule.take(t);
                EXPECT_EQ(describe(tick.requests), (Lines{"PUT u/c/i/good: u/c/i/good={g}"}));
                // Writing the node again does not push its hold further out; the end stays where
                // the refusal set it.
                EXPECT_EQ(tick.wakeAtMs, now + hold);
                schedule.settle(tick.requests.first(), Verdict::Taken, t);
                // One in both runs: even after RefusedDrop, the {b} submitted in this tick waits
                // in the slot.
                EXPECT_EQ(schedule.pending(), 1);
            }
            now += hold;
        }
        // Taken at last: the refusal is over.
        schedule.submit("u/c/i/bad", put("{ok}"));
        // The clock is at 9000, the end of the fourth hold, so the newest state {ok} can go at
        // once.
        const auto last = schedule.take(now);
        ASSERT_EQ(describe(last.requests), (Lines{"PUT u/c/i/bad: u/c/i/bad={ok}"}));
        EXPECT_TRUE(schedule.settle(last.requests.first(), Verdict::Taken, now));
        EXPECT_FALSE(schedule.refusing());
        EXPECT_EQ(schedule.pending(), 0);
    }
}

// take() also clears refusals whose hold has ended with nothing waiting for the node, so
// refusing() changes only when it is called with a late enough time.
TEST(WriteSchedule, ARefusalIsForgottenOnceItsNodeFallsQuiet)
{
    WriteSchedule schedule(delays());
    schedule.submit("u/c/i/bad", put("{b}"));
    auto taken = schedule.take(0);
    schedule.settle(taken.requests.first(), Verdict::RefusedDrop, 0);
    EXPECT_TRUE(schedule.refusing());
    // Called for its effect on the refusals; there is nothing to send. At 999 the hold set at 0
    // has one millisecond left.
    schedule.take(999);
    EXPECT_TRUE(schedule.refusing());
    schedule.take(1000);
    EXPECT_FALSE(schedule.refusing());
    // It starts again from the first delay, and batches again.
    schedule.submit("u/c/i/bad", put("{b}"));
    schedule.submit("u/c/i/other", put("{o}"));
    taken = schedule.take(1000);
    // A node still marked as refused would go out alone, so the shared PATCH shows that the
    // refusal has been forgotten.
    EXPECT_EQ(describe(taken.requests), (Lines{"PATCH u/c/i: u/c/i/bad={b} u/c/i/other={o}"}));
}

TEST(WriteSchedule, AnswersEndTheBackOffOfFailures)
{
    WriteSchedule schedule(delays());
    schedule.submit("u/a", put("{a}"));
    schedule.submit("u/b/x", put("{b}"));
    const auto taken = schedule.take(0);
    // The nodes lie under different parents, u and u/b, which gives two requests that can be
    // settled with different verdicts.
    ASSERT_EQ(taken.requests.size(), 2);
    schedule.settle(taken.requests[0], Verdict::Unreachable, 0);
    EXPECT_TRUE(schedule.backingOff(0));
    // The other request was answered meanwhile: the server is there after all.
    schedule.settle(taken.requests[1], Verdict::RefusedDrop, 5);
    // A refusal is an answer too: it lifts the pause that would have lasted until 100.
    EXPECT_FALSE(schedule.backingOff(5));
    // The failed {a} goes again at 5, while {b} was dropped by its verdict and does not come back.
    EXPECT_EQ(describe(schedule.take(5).requests), (Lines{"PUT u/a: u/a={a}"}));
}

} // namespace
