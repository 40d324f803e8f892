#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QLocalSocket>
#include <atomic>
#include <cstring>

#include "base/log.h"

namespace pelorin::app {
namespace {

constexpr std::size_t kRequestSize = sizeof(SingleInstance::kRequest) - 1;

// Held while one copy looks for another and takes the name, so two copies
// started together end with one listening and one activating it.
class ClaimLock {
 public:
  explicit ClaimLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ClaimLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

SingleInstance::SingleInstance(std::string runtimeDir, std::string identity, std::function<void()> onActivate)
    : runtimeDir_(std::move(runtimeDir)), identity_(std::move(identity)), onActivate_(std::move(onActivate)) {}

SingleInstance::~SingleInstance() { close(); }

std::string SingleInstance::socketPath() const { return runtimeDir_ + "/" + identity_ + ".socket"; }

SingleInstance::Claim SingleInstance::claim() {
  if (runtimeDir_.empty()) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) base::log("single instance: no XDG_RUNTIME_DIR, several copies may run");
    return Claim::kSkipped;
  }
  ClaimLock lock(runtimeDir_ + "/" + identity_ + ".lock");
  if (!lock.held()) {
    base::log("single instance: cannot open the lock file in the runtime folder");
    return Claim::kSkipped;
  }
  const QString path = QString::fromStdString(socketPath());
  {
    QLocalSocket peer;
    peer.connectToServer(path);
    if (peer.waitForConnected(2000)) {
      peer.write(kRequest, kRequestSize);
      peer.waitForBytesWritten(2000);
      peer.disconnectFromServer();
      if (peer.state() != QLocalSocket::UnconnectedState) peer.waitForDisconnected(2000);
      return Claim::kOtherRunning;
    }
  }
  // Nobody answers: whatever is left there belongs to a copy that crashed.
  QLocalServer::removeServer(path);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) {
    base::log("single instance: cannot listen: " + server_->errorString().toStdString());
    server_.reset();
    return Claim::kSkipped;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] { accept(); });
  return Claim::kFirst;
}

void SingleInstance::accept() {
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* socket = server_->nextPendingConnection();
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto received = std::make_shared<QByteArray>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, received] {
      // Never more than the request's length is read; a wrong byte ends it.
      received->append(socket->read(static_cast<qint64>(kRequestSize) - received->size()));
      if (std::memcmp(received->constData(), kRequest, static_cast<std::size_t>(received->size())) != 0) {
        socket->abort();
        return;
      }
      if (static_cast<std::size_t>(received->size()) == kRequestSize) {
        socket->disconnectFromServer();
        if (onActivate_) onActivate_();
      }
    });
  }
}

void SingleInstance::close() {
  if (!server_) return;
  server_->close();  // also removes the socket file
  server_.reset();
}

}  // namespace pelorin::app
