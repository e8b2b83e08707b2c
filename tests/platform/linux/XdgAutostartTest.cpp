// The login start: the autostart entry as the freedesktop launchers read it. The
// entry is run by GLib's own launcher (gio launch) and checked by desktop-file-validate.

#include "XdgAutostart.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

using namespace vantrel;

namespace {

TEST(DesktopExecArgument, QuotesWhatNeedsQuotingOnly)
{
    const struct
    {
        QString argument;
        QString written;
    } cases[] = {
        {"/usr/bin/vantrel-monitor", "/usr/bin/vantrel-monitor"},
        {"/opt/My Apps/vantrel-monitor", "\"/opt/My Apps/vantrel-monitor\""},
        {"/home/a'b/x", "\"/home/a'b/x\""},
        {"/tmp/a\"b", "\"/tmp/a\\\\\"b\""},     // \" inside quotes, its backslash escaped as a string
        {"/tmp/$HOME/`x`", "\"/tmp/\\\\$HOME/\\\\`x\\\\`\""},
        {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""}, // four backslashes for one
        {"/tmp/100%/x", "/tmp/100%%/x"},          // no field code
        {"/tmp/50% off/x", "\"/tmp/50%% off/x\""},
        {"", "\"\""},
        {"/tmp/café", "/tmp/café"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        // Comparing whole optionals makes a refusal fail the case too, instead of dereferencing an
        // empty result.
        EXPECT_EQ(desktopExecArgument(c.argument), std::optional<QString>(c.written));
    }
    // Control characters yield no value at all, unlike the empty argument above, which is a valid
    // pair of quotes.
    EXPECT_EQ(desktopExecArgument(QStringLiteral("/tmp/line\nbreak")), std::nullopt);
    EXPECT_EQ(desktopExecArgument(QStringLiteral("/tmp/tab\there")), std::nullopt);
}

// Every test gets its own fixture object and so a fresh scratch folder, which is deleted along
// with its contents when the test ends.
class AutostartEntry : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(scratch.isValid()); }

    // A stand-in program at `folderName` that records how it was started.
    QString standIn(const QString &folderName)
    {
        const QString folder = scratch.filePath(folderName);
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/vantrel-monitor");
        QFile script(program);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        // printf repeats its format, so the program path and each argument land on a line of their
        // own. The record lies directly in the scratch folder, which keeps the odd folder names
        // out of the single-quoted shell text.
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '%1'\n").arg(record()).toUtf8());
        script.close();
        // A newly written file has no execute bit, and without it the launcher could not start the
        // script.
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        return program;
    }
    QString record() const { return scratch.filePath(QStringLiteral("started.txt")); }

    QTemporaryDir scratch;
};

// Paths with every character a shell or a launcher could misread: the entry starts
// exactly that program with exactly "--start-delay 5 --quiet", and it is a valid entry.
TEST_F(AutostartEntry, LaunchersStartExactlyTheProgram)
{
    const QString folders[] = {
        QStringLiteral("plain"),
        QStringLiteral("with space"),
        QStringLiteral("q\"uote's $HOME `id` back\\slash ;&|<>*?#()~ =!@^{}[]"),
        QStringLiteral("ünïcödé"),
    };
    for (const QString &folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        // The scratch folder is shared by all rounds; a record left from the previous one would
        // end the wait below at once and be compared with the wrong program.
        QFile::remove(record());
        const QString program = standIn(folder);
        XdgAutostart autostart(scratch.filePath(QStringLiteral("autostart")), program);
        QString error;
        ASSERT_TRUE(autostart.setEnabled(true, &error)) << error.toStdString();
        EXPECT_TRUE(autostart.isEnabled());
        EXPECT_EQ(autostart.entryPath(), scratch.filePath(QStringLiteral("autostart/dev.vantrel.Monitor.desktop")));

        QProcess validate;
        validate.start(QStringLiteral("desktop-file-validate"), {autostart.entryPath()});
        ASSERT_TRUE(validate.waitForFinished(30000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();

        QProcess launch;
        launch.setProcessChannelMode(QProcess::MergedChannels);
        launch.start(QStringLiteral("gio"), {QStringLiteral("launch"), autostart.entryPath()});
        ASSERT_TRUE(launch.waitForFinished(30000));
        EXPECT_EQ(launch.exitCode(), 0) << launch.readAll().toStdString();
        QFile started(record());
        // gio may return before the program has run, so this polls for up to 5 s (100 times 50
        // ms). The size counts as well as existence, because the shell creates the file empty
        // before printf fills it.
        for (int i = 0; i < 100 && !(started.exists() && started.size() > 0); ++i)
            QThread::msleep(50);
        ASSERT_TRUE(started.open(QIODevice::ReadOnly)) << "the launcher did not start the program";
        // A path split at a space or expanded by a shell would change the first line or add
        // further ones, so equality proves both the program and its three arguments.
        EXPECT_EQ(QString::fromUtf8(started.readAll()), program + QStringLiteral("\n--start-delay\n5\n--quiet\n"));
    }
}

TEST_F(AutostartEntry, StateFollowsTheDesktopsSwitchesAndRemoval)
{
    XdgAutostart autostart(scratch.filePath(QStringLiteral("autostart")), standIn(QStringLiteral("p")));
    EXPECT_FALSE(autostart.isEnabled());
    QString error;
    ASSERT_TRUE(autostart.setEnabled(false, &error)) << "turning off what is off is no error";
    ASSERT_TRUE(autostart.setEnabled(true, &error));
    // The entry was enabled just above, so there is text to dereference; it is the base for every
    // case below.
    const QByteArray written = *autostart.entryText();
    EXPECT_TRUE(written.contains("\nX-GNOME-Autostart-Delay=5\n"));
    EXPECT_TRUE(written.contains("\nIcon=dev.vantrel.Monitor\n"));

    // What session settings write to switch an entry off, and what leaves it on.
    const struct
    {
        const char *added;
        bool enabled;
    } cases[] = {
        {"Hidden=true\n", false},
        {"Hidden=false\n", true},
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"[Other Group]\nHidden=true\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.added);
        QFile file(autostart.entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The copy keeps the base text intact for the next case, since replace works in place. The
        // enabled=true line goes first so that the appended switch is not a duplicate key.
        // Hidden=true after [Other Group] belongs to that group and leaves the entry on.
        file.write(QByteArray(written).replace("X-GNOME-Autostart-enabled=true\n", "") + c.added);
        file.close();
        EXPECT_EQ(autostart.isEnabled(), c.enabled);
    }

    ASSERT_TRUE(autostart.setEnabled(false, &error));
    EXPECT_FALSE(QFile::exists(autostart.entryPath()));
    EXPECT_FALSE(autostart.isEnabled());

    // Both paths must be refused before anything reaches the disk. The entry was removed above and
    // the folder is the same, so a file found here could only come from the failed call.
    for (const QString &path : {QStringLiteral("/tmp/new\nline"), QStringLiteral("/tmp/100%u/vantrel-monitor")}) {
        XdgAutostart unwritable(scratch.filePath(QStringLiteral("autostart")), path);
        EXPECT_FALSE(unwritable.setEnabled(true, &error));
        EXPECT_TRUE(error.contains(QStringLiteral("cannot be written"))) << error.toStdString();
        EXPECT_FALSE(QFile::exists(unwritable.entryPath()));
    }
}

} // namespace

// The application object is created before the tests run and outlives them, as Qt expects of code
// that uses its process classes.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
