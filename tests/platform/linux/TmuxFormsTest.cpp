// What from a process's environment and its claude session file may reach tmux's
// command line: socket paths, pane ids and hints of their exact forms, nothing else.
// A stand-in `tmux` on PATH records every call.

#include "ChildProcesses.h"
#include "FocusSupport.h"
#include "TmuxFocus.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

TEST(TmuxForms, OnlyExactFormsPass)
{
    struct Variable
    {
        QByteArray value;
        std::optional<QString> socket;
    };
    for (const Variable &v : {Variable{"/tmp/tmux-1000/default,4242,0", QStringLiteral("/tmp/tmux-1000/default")},
                              Variable{"/run/user/1000/tmux sock,1,0", std::nullopt},
                              Variable{"-f/tmp/evil.conf,4242,0", std::nullopt},
                              Variable{"/tmp/tmux-1000/default,4242,0\n", std::nullopt},
                              Variable{"/tmp/tmux-1000/default\n,4242,0", std::nullopt},
                              Variable{"/tmp/tmux-1000/default,4242", std::nullopt},
                              Variable{"/tmp/tmux-1000/default,4242,0,1", std::nullopt},
                              Variable{"/tmp/a;b,1,0", std::nullopt},
                              Variable{"tmp/relative,1,0", std::nullopt},
                              Variable{"unix:/tmp/x,1,0", std::nullopt},
                              Variable{"", std::nullopt}})
        EXPECT_EQ(focus::tmuxSocketOfVariable(v.value), v.socket) << v.value.toStdString();

    struct Text
    {
        QString text;
        bool usable;
    };
    for (const Text &p : {Text{"%0", true}, Text{"%123", true}, Text{"%1;", false}, Text{"%1\n", false},
                          Text{"%1 ", false}, Text{"%", false}, Text{"1", false}, Text{"%1;kill-server", false},
                          Text{"-t%1", false}, Text{"%1%2", false}})
        EXPECT_EQ(focus::isTmuxPaneId(p.text), p.usable) << p.text.toStdString();
    for (const Text &n : {Text{"default", true}, Text{"vantrel.test_1-2", true}, Text{"-f/tmp/evil", false},
                          Text{"a/b", false}, Text{"name\n", false}, Text{"", false}})
        EXPECT_EQ(focus::isTmuxSocketName(n.text), n.usable) << n.text.toStdString();

    struct Hint
    {
        QString hint;
        std::optional<QString> pane;
    };
    for (const Hint &h : {Hint{"work:@0.%3", QStringLiteral("%3")}, Hint{"my session.1:@12.%40", QStringLiteral("%40")},
                          Hint{"work:@0.%3;", std::nullopt}, Hint{"work:@0.%3\n", std::nullopt},
                          Hint{"work\x1b[2J:@0.%3", std::nullopt}, Hint{"%3", std::nullopt},
                          Hint{"work:@0.%3 ; kill-server", std::nullopt}, Hint{"work:0.%3", std::nullopt}})
        EXPECT_EQ(focus::tmuxPaneOfHint(h.hint), h.pane) << h.hint.toStdString();

    // Paths for the other terminals' sockets: a trailing newline is no part of a path.
    EXPECT_TRUE(focus::isPlainPath("/run/user/1000/kitty-1"));
    EXPECT_FALSE(focus::isPlainPath("/run/user/1000/kitty-1\n"));
    EXPECT_FALSE(focus::isPlainPath("-f/tmp/evil.conf"));
}

// A process with a given environment, and what the stand-in tmux was asked.
class StandInTmux : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QByteArray oldPath = qgetenv("PATH");
    std::vector<pid_t> children;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QFile script(dir.filePath(QStringLiteral("tmux")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$(dirname \"$0\")/calls\"\n"
                     "echo >> \"$(dirname \"$0\")/calls\"\n"
                     "case \"$*\" in *session_name*) echo work;; esac\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", dir.path().toLocal8Bit() + ':' + oldPath);
    }

    void TearDown() override
    {
        qputenv("PATH", oldPath);
        for (const pid_t child : children)
            stopProcess(child);
    }

    qint64 processWith(const QString &tmux, const QString &pane)
    {
        const pid_t child = spawnProcess({QStringLiteral("env"), QStringLiteral("TMUX=") + tmux,
                                          QStringLiteral("TMUX_PANE=") + pane, QStringLiteral("sleep"),
                                          QStringLiteral("30")});
        children.push_back(child);
        // Until env has become sleep with the new environment.
        for (int i = 0; i < 100 && !focus::environmentOf(child).contains("TMUX"); ++i)
            QThread::msleep(20);
        return child;
    }

    QStringList calls()
    {
        QFile file(dir.filePath(QStringLiteral("calls")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

TEST_F(StandInTmux, ValuesNotOfTheirFormNeverReachTmux)
{
    // A socket path that is an option, or with a newline after it: refused, tmux not run.
    for (const QString &variable : {QStringLiteral("-f/tmp/evil.conf,1,0"), QStringLiteral("/tmp/sock,1,0\n")}) {
        const TmuxFocusOutcome outcome = selectTmuxPane(processWith(variable, QStringLiteral("%1")), std::nullopt);
        EXPECT_EQ(outcome.kind, TmuxFocusOutcome::Kind::Failed) << variable.toStdString();
        EXPECT_TRUE(outcome.detail.contains(QStringLiteral("refused"))) << outcome.detail.toStdString();
    }
    EXPECT_TRUE(calls().isEmpty()) << calls().join('\n').toStdString();

    // A pane with a command after it, from the environment and from the session file: not
    // used; the pane is looked up by process instead (the stand-in knows none).
    const qint64 pid = processWith(QStringLiteral("/tmp/sock,1,0"), QStringLiteral("%1;"));
    EXPECT_EQ(selectTmuxPane(pid, QStringLiteral("work:@0.%2;")).kind, TmuxFocusOutcome::Kind::NotInTmux);
    EXPECT_EQ(calls(), QStringList{QStringLiteral("[-S][/tmp/sock][list-panes][-a][-F][#{pane_id} #{pane_pid}]")});

    // Exact forms pass, the hint's pane first.
    const TmuxFocusOutcome outcome = selectTmuxPane(pid, QStringLiteral("work:@0.%7"));
    EXPECT_EQ(outcome.pane, QStringLiteral("%7"));
    ASSERT_GE(calls().size(), 2);
    EXPECT_EQ(calls().at(1), QStringLiteral("[-S][/tmp/sock][display-message][-p][-t][%7][#{session_name}]"));
    for (const QString &call : calls())
        EXPECT_FALSE(call.contains(QLatin1Char(';')) || call.contains(QStringLiteral("evil"))) << call.toStdString();
}

} // namespace
