// The Debian package, made by CPack from the built tree the way scripts/package makes
// it from a release tree, then looked at as dpkg sees it and unpacked into a temporary
// root (dpkg-deb -x), where the packaged program runs. Nothing is installed.

#include "ChildProcesses.h"
#include "ProgramRunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace vantrel::testing;

namespace {


// The fixture packs and unpacks once for the whole suite and shares the result through static
// members, which the tests only read. Values of the control file come from dpkg-deb by way of
// field(), files are looked at below s_root, and the last test starts the program from there.
class DebianPackage : public ::testing::Test
{
protected:
    // The steps build on each other: pack, find the one package, unpack it. Each is an ASSERT
    // because the next uses its result; debs.first() on an empty list, for one, would not be
    // valid.
    static void SetUpTestSuite()
    {
        // Qt replaces the XXXXXX with random characters, so two runs at the same time get folders
        // of their own.
        s_work = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vantrel-package-XXXXXX"));
        ASSERT_TRUE(s_work->isValid());
        // Unset, the variable gives an empty string and the configuration path becomes
        // /CPackConfig.cmake, so the tests need it in their environment.
        const QString binary = QString::fromUtf8(qgetenv("VANTREL_BINARY_DIR"));
        // -B sends the package and CPack's staging files to the temporary folder, so that packing
        // leaves no package in the built tree.
        const ToolRun cpack = runToolForOutput(QStringLiteral("cpack"),
                              {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                               binary + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"),
                               s_work->filePath(QStringLiteral("out"))},
                              600000, binary);
        ASSERT_EQ(cpack.status, 0) << cpack.output.toStdString();
        // The pattern leaves version and architecture open; NameVersionAndRelations pins the
        // version. The underscore ends the package name, so vantrel-monitor-extra_1.deb would not
        // match.
        const QStringList debs = QDir(s_work->filePath(QStringLiteral("out")))
                                     .entryList({QStringLiteral("vantrel-monitor_*.deb")}, QDir::Files);
        ASSERT_EQ(debs.size(), 1) << cpack.output.toStdString();
        s_deb = s_work->filePath(QStringLiteral("out/") + debs.first());
        s_root = s_work->filePath(QStringLiteral("root"));
        // dpkg-deb -x extracts the file tree only: no maintainer script runs and dpkg's database
        // stays as it was. It makes the root folder itself.
        const ToolRun unpack = runToolForOutput(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), s_deb, s_root});
        ASSERT_EQ(unpack.status, 0) << unpack.output.toStdString();
    }
    // Destroying the QTemporaryDir deletes the package and the unpacked tree; s_deb and s_root
    // then name paths that are gone.
    static void TearDownTestSuite() { s_work.reset(); }

    // Asked for a single field, dpkg-deb prints its value without the name. A field the package
    // lacks gives an empty string, which the Maintainer check counts on. Only the ends are
    // trimmed, so the space that starts a continuation line stays.
    static QString field(const QString &name)
    {
        return runToolForOutput(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), s_deb, name}).output.trimmed();
    }

    // A pointer, so that the folder is made when the suite starts and removed when it ends, not at
    // the start and exit of the test program.
    static inline std::unique_ptr<QTemporaryDir> s_work;
    static inline QString s_deb;
    static inline QString s_root;
};

TEST_F(DebianPackage, NameVersionAndRelations)
{
    // A package file is called name_version_architecture.deb. The underscore after 0.1.0 rules out
    // a longer version such as 0.1.0-1, and the architecture is left open.
    EXPECT_TRUE(QFileInfo(s_deb).fileName().startsWith(QStringLiteral("vantrel-monitor_0.1.0_")));
    EXPECT_EQ(field(QStringLiteral("Package")), QStringLiteral("vantrel-monitor"));
    EXPECT_EQ(field(QStringLiteral("Version")), QStringLiteral("0.1.0"));
    EXPECT_FALSE(field(QStringLiteral("Maintainer")).isEmpty());
    const QString description = field(QStringLiteral("Description"));
    // The first line is the synopsis. The newline and space after it show that the long
    // description starts on a continuation line of its own.
    EXPECT_TRUE(description.startsWith(QStringLiteral("status-area monitor of claude command-line processes\n Vantrel Monitor finds")))
        << description.toStdString();
    // CMake joins the items of a list with semicolons, so one in this text would mean that a list
    // slipped into the description.
    EXPECT_FALSE(description.contains(QLatin1Char(';')));
    EXPECT_TRUE(field(QStringLiteral("Recommends")).contains(QStringLiteral("fonts-noto-color-emoji")));
    EXPECT_EQ(field(QStringLiteral("Suggests")), QStringLiteral("apprise"));

    // dpkg-shlibdeps found the libraries the program links.
    const QString depends = field(QStringLiteral("Depends"));
    // A name must start the field or follow a comma and a space, and end at a space, a comma or
    // the end of the field. So "libssl3 (>= 3.0)" counts for libssl3 while "libssl3t64" does not.
    // The escape is needed for the plus signs of libstdc++6, which a pattern would take as
    // repetition.
    for (const char *package : {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6dbus6",
                                "libqt6network6", "libqrencode4", "libproc2-0", "libxcb1", "libxcb-ewmh2", "libssl3", "procps"})
        EXPECT_TRUE(depends.contains(QRegularExpression(QStringLiteral("(^|, )%1( |,|$)").arg(QRegularExpression::escape(QLatin1String(package))))))
            << package << " missing from: " << depends.toStdString();
}

TEST_F(DebianPackage, HoldsTheProgramItsDesktopFilesAndItsDocsOnly)
{
    const ToolRun listing = runToolForOutput(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), s_deb});
    ASSERT_EQ(listing.status, 0);
    QStringList files;
    for (const QString &line : listing.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The listing looks like that of tar -tv: permissions, owner, size and time come first,
        // and the text after the last space is the path. The paths expected here hold no spaces
        // themselves.
        const QString path = line.section(QLatin1Char(' '), -1);
        // Folders end in a slash and are left out, so the comparison is about files alone.
        if (!path.endsWith(QLatin1Char('/')))
            files.append(path);
    }
    files.sort();
    QStringList expected{QStringLiteral("./usr/bin/vantrel-monitor"),
                         QStringLiteral("./usr/share/applications/dev.vantrel.Monitor.desktop"),
                         QStringLiteral("./usr/share/icons/hicolor/scalable/apps/dev.vantrel.Monitor.svg"),
                         QStringLiteral("./usr/share/metainfo/dev.vantrel.Monitor.metainfo.xml"),
                         QStringLiteral("./usr/share/doc/vantrel-monitor/copyright"),
                         QStringLiteral("./usr/share/doc/vantrel-monitor/changelog.Debian.gz")};
    // One arg() call fills both places of %1: 16 gives 16x16.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        expected.append(QStringLiteral("./usr/share/icons/hicolor/%1x%1/apps/dev.vantrel.Monitor.png").arg(size));
    expected.sort();
    // Both lists are sorted, so the order inside the package does not matter. Comparing them whole
    // makes an extra file fail just as a missing one does.
    EXPECT_EQ(files, expected);

    const ToolRun file = runToolForOutput(QStringLiteral("file"), {s_root + QStringLiteral("/usr/bin/vantrel-monitor")});
    EXPECT_TRUE(file.output.contains(QStringLiteral("ELF"))) << file.output.toStdString();
    // The text "not stripped" contains "stripped", so the first check alone would also pass for a
    // program with its symbols.
    EXPECT_TRUE(file.output.contains(QStringLiteral("stripped")) && !file.output.contains(QStringLiteral("not stripped")))
        << file.output.toStdString();
}

TEST_F(DebianPackage, DesktopEntryMetainfoAndIconsValidate)
{
    const QString share = s_root + QStringLiteral("/usr/share");
    const ToolRun desktop = runToolForOutput(QStringLiteral("desktop-file-validate"),
                            {share + QStringLiteral("/applications/dev.vantrel.Monitor.desktop")});
    EXPECT_EQ(desktop.status, 0) << desktop.output.toStdString();
    // The validator can print hints and warnings and still exit with 0, so its silence is checked
    // apart from its status.
    EXPECT_EQ(desktop.output.trimmed(), QString()) << "no hints either";

    // With --no-net the addresses in the metainfo are not fetched, so the result does not depend
    // on a connection.
    const ToolRun metainfo = runToolForOutput(QStringLiteral("appstreamcli"),
                             {QStringLiteral("validate"), QStringLiteral("--no-net"), QStringLiteral("--explain"),
                              share + QStringLiteral("/metainfo/dev.vantrel.Monitor.metainfo.xml")});
    EXPECT_EQ(metainfo.status, 0) << metainfo.output.toStdString();

    QFile entry(share + QStringLiteral("/applications/dev.vantrel.Monitor.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    // The newlines on both sides ask for the whole line: "Exec=vantrel-monitor --quiet --other"
    // would not pass. The keys below have a newline in front only, as their values are free to
    // change.
    for (const char *line : {"Name=Vantrel Monitor", "Exec=vantrel-monitor --quiet", "Icon=dev.vantrel.Monitor", "Terminal=false"})
        EXPECT_TRUE(text.contains(QLatin1Char('\n') + QLatin1String(line) + QLatin1Char('\n'))) << line;
    for (const char *key : {"GenericName=", "Comment=", "Categories=", "Keywords="})
        EXPECT_TRUE(text.contains(QLatin1Char('\n') + QLatin1String(key))) << key;

    QFile metainfoFile(share + QStringLiteral("/metainfo/dev.vantrel.Monitor.metainfo.xml"));
    ASSERT_TRUE(metainfoFile.open(QIODevice::ReadOnly));
    const QString xml = QString::fromUtf8(metainfoFile.readAll());
    EXPECT_TRUE(xml.contains(QStringLiteral("<id>dev.vantrel.Monitor</id>")));
    EXPECT_TRUE(xml.contains(QStringLiteral("<launchable type=\"desktop-id\">dev.vantrel.Monitor.desktop</launchable>")));
    // The tag is left open at its end, so further attributes may follow the version.
    EXPECT_TRUE(xml.contains(QStringLiteral("<release version=\"0.1.0\"")));

    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        // An image that is missing or cannot be decoded has the size 0x0, so the size check below
        // catches that too.
        const QImage icon(share + QStringLiteral("/icons/hicolor/%1x%1/apps/dev.vantrel.Monitor.png").arg(size));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
    }
}

// What Debian's policy asks of a package, as lintian checks it: no error. The copyright
// file is machine-readable and the changelog names the package's own version.
TEST_F(DebianPackage, PassesLintianWithoutErrors)
{
    // A display limit of 0 makes lintian print each occurrence of a tag instead of cutting the
    // list short.
    const QStringList arguments{QStringLiteral("--tag-display-limit"), QStringLiteral("0"), QStringLiteral("--allow-root"),
                                s_deb};
    const ToolRun lintian = runToolForOutput(QStringLiteral("lintian"), arguments, 300000);
    // Lintian starts a line with the letter of its severity. The output is split first, so ^
    // matches at the start of each line; warnings, which start with W:, do not count.
    const QStringList errors = lintian.output.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^E: ")));
    EXPECT_TRUE(errors.isEmpty()) << lintian.output.toStdString();
    // A lintian that never ran prints no line with E: and would pass the check above; its status
    // tells the two apart.
    EXPECT_EQ(lintian.status, 0) << "lintian failed or is not installed (scripts/setup): " << lintian.output.toStdString();

    const QString doc = s_root + QStringLiteral("/usr/share/doc/vantrel-monitor/");
    QFile copyright(doc + QStringLiteral("copyright"));
    ASSERT_TRUE(copyright.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(copyright.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")));
    // The newline in front makes each field start its line, so the same word inside a license text
    // does not count.
    for (const char *field : {"\nFiles: *\n", "\nCopyright: ", "\nLicense: "})
        EXPECT_TRUE(text.contains(QLatin1String(field))) << field;

    const ToolRun changelog =
        runToolForOutput(QStringLiteral("gzip"), {QStringLiteral("-dc"), doc + QStringLiteral("changelog.Debian.gz")});
    ASSERT_EQ(changelog.status, 0);
    // The version in brackets is compared with the control field and not with a constant, so the
    // two have to agree.
    EXPECT_TRUE(changelog.output.startsWith(QStringLiteral("vantrel-monitor (%1) ").arg(field(QStringLiteral("Version")))))
        << changelog.output.toStdString();
}

// The packaged program, run from the unpacked root without a display, works as the
// built one does and ends cleanly.
TEST_F(DebianPackage, PackagedProgramRunsHeadless)
{
    const QString program = s_root + QStringLiteral("/usr/bin/vantrel-monitor");
    // Without these variables neither X11 nor Wayland is announced and no Qt platform is forced:
    // the program has to choose by itself. The database setting of whoever runs the tests is kept
    // out as well.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("VANTREL_DATABASE_URL"));

    ProgramRunner version(environment);
    ASSERT_TRUE(version.start({QStringLiteral("--version")}, program));
    EXPECT_EQ(version.waitForExit(10000), 0);
    // The whole output is compared, so a second line next to the version would fail.
    EXPECT_EQ(version.lines(), QStringList{QStringLiteral("Vantrel Monitor 0.1.0")});

    ProgramRunner monitor(environment);
    ASSERT_TRUE(monitor.start({}, program));
    ASSERT_GE(monitor.waitForLine(QStringLiteral("🔵 [Monitor] No display: running without a status icon"), 10000), 0)
        << monitor.lines().join('\n').toStdString();
    ClaudeChildren children;
    // The child starts only after the monitor has said that it runs, so the line awaited next is
    // about a process that appeared during the run.
    const pid_t pid = children.startSleeper();
    EXPECT_GE(monitor.waitForLine(QStringLiteral("✅ New Claude process detected: PID %1").arg(pid), 10000), 0)
        << monitor.lines().join('\n').toStdString();
    ::kill(pid_t(monitor.process().processId()), SIGTERM);
    // The default action of SIGTERM would end the program by the signal and not with an exit
    // status, so 0 stands for an orderly end.
    EXPECT_EQ(monitor.waitForExit(10000), 0);
}

} // namespace
