#include "SingleInstance.h"

#include "ApplicationIdentity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {
namespace {

const QByteArray kRing = QByteArrayLiteral("show\n");
const QByteArray kAnswer = QByteArrayLiteral("shown\n");

// $XDG_RUNTIME_DIR, private to the user by definition; without one, a folder of the
// user's own in the temporary folder. Empty when that folder is someone else's: a lock
// in it could be held against us.
QString runtimeFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    const QString folder = QDir::tempPath() + QStringLiteral("/vantrel-monitor-") + QString::number(::getuid());
    const QByteArray path = QFile::encodeName(folder);
    ::mkdir(path.constData(), 0700);
    struct stat status = {};
    if (::lstat(path.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()
        || (status.st_mode & 077) != 0)
        return QString();
    return folder;
}

} // namespace

QString SingleInstance::userPreferencesFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Vantrel");
}

SingleInstance::SingleInstance(const QString &preferencesFolder)
{
    // The same folder reached by another spelling (a symbolic link, "..") is the same folder.
    const QFileInfo folder(preferencesFolder);
    const QString canonical = folder.exists() ? folder.canonicalFilePath() : QDir::cleanPath(folder.absoluteFilePath());
    const QByteArray digest = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString folderForLocks = runtimeFolder();
    if (folderForLocks.isEmpty()) {
        m_error = QStringLiteral("no private folder for the lock: XDG_RUNTIME_DIR is not set and the temporary "
                                 "folder's vantrel-monitor-%1 is not this user's alone")
                      .arg(::getuid());
        return;
    }
    m_path = folderForLocks + QLatin1Char('/') + applicationId() + QLatin1Char('-') + QString::fromLatin1(digest)
        + QStringLiteral(".lock");
}

SingleInstance::~SingleInstance()
{
    release();
}

SingleInstance::Outcome SingleInstance::tryAcquire()
{
    if (m_fd >= 0)
        return Outcome::Acquired;
    if (m_path.isEmpty())
        return Outcome::Unavailable;
    // Close-on-exec: the programs this one starts (kill, ps) must not keep the lock.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("cannot open %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        return Outcome::Unavailable;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Outcome::HeldByAnother;
        m_error = QStringLiteral("cannot lock %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(error)));
        return Outcome::Unavailable;
    }
    // The holder's pid, for a person looking at the file; the lock is what counts.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0 && ::write(fd, pid.constData(), size_t(pid.size())) < 0) {
        // Informative only.
    }
    m_fd = fd;
    return Outcome::Acquired;
}

QString SingleInstance::socketPath() const
{
    if (m_path.isEmpty())
        return QString();
    return m_path.left(m_path.size() - int(qstrlen(".lock"))) + QStringLiteral(".sock");
}

bool SingleInstance::listenForOtherStarts(std::function<void()> onRing)
{
    if (m_fd < 0 || m_server)
        return false;
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the lock's holder serves the socket: one left by a copy that crashed is stale.
    QLocalServer::removeServer(socketPath());
    if (!server->listen(socketPath())) {
        m_error = QStringLiteral("cannot serve %1: %2").arg(socketPath(), server->errorString());
        return false;
    }
    QLocalServer *serving = server.get();
    QObject::connect(serving, &QLocalServer::newConnection, serving, [serving, onRing = std::move(onRing)] {
        while (QLocalSocket *socket = serving->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onRing] {
                // One short line; anything longer or else is not a ring.
                if (socket->bytesAvailable() < kRing.size())
                    return;
                const bool ring = socket->read(kRing.size()) == kRing;
                if (ring) {
                    socket->write(kAnswer);
                    socket->flush();
                    onRing();
                }
                socket->disconnectFromServer();
            });
        }
    });
    m_server = std::move(server);
    return true;
}

bool SingleInstance::ringRunningCopy(int timeoutMs) const
{
    if (socketPath().isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kRing);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    QByteArray answer;
    while (answer.size() < kAnswer.size() && socket.waitForReadyRead(timeoutMs))
        answer += socket.readAll();
    return answer.startsWith(kAnswer);
}

void SingleInstance::release()
{
    m_server.reset();
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

} // namespace vantrel
