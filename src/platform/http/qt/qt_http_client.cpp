/*
 * Runs each request as a network reply on the worker thread and hands its answer back through
 * deliver(). start() and abort() queue their work to the worker's context object in call order, so
 * an abort finds the reply its start created. A reply stays in the table until it finishes, is
 * aborted or the client goes away, and whichever comes first removes it.
 */
#include "platform/http/qt/qt_http_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace pelorin::http {

// Lives on thread_; every member is touched there only (after construction).
struct QtClient::Worker {
  QObject context;
  QNetworkAccessManager* manager = nullptr;
  std::unordered_map<RequestId, QNetworkReply*> replies;
};

QtClient::QtClient(base::MainQueue& queue) : Client(queue), worker_(std::make_unique<Worker>()) {
  thread_.setObjectName("http");
  worker_->context.moveToThread(&thread_);
  thread_.start();
}

QtClient::~QtClient() {
  // Blocks until the worker thread has dropped everything it owns, since the replies and the
  // manager must be deleted on their own thread. Calls queued earlier run first, so their replies
  // are in the table by then.
  QMetaObject::invokeMethod(
      &worker_->context,
      [worker = worker_.get()] {
        for (auto& [id, reply] : worker->replies) {
          // Disconnected first, because abort() emits finished, whose handler would erase from the
          // table during this loop and deliver an answer.
          QObject::disconnect(reply, nullptr, nullptr, nullptr);
          reply->abort();
          delete reply;
        }
        worker->replies.clear();
        delete worker->manager;
        worker->manager = nullptr;
        // Leaves the context without a thread, so it can be destroyed later from the thread that
        // destroys the client.
        worker->context.moveToThread(nullptr);
      },
      Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

void QtClient::start(RequestId id, Request request) {
  QMetaObject::invokeMethod(&worker_->context, [this, id, request = std::move(request)] {
    Worker& worker = *worker_;
    // Created at the first request, on the worker thread, because the manager must belong to the
    // thread that uses it.
    if (!worker.manager) {
      worker.manager = new QNetworkAccessManager(&worker.context);
      worker.manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    QNetworkRequest qrequest{QUrl(QString::fromStdString(request.url), QUrl::StrictMode)};
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
    // At least 1, because Qt takes a transfer time-out of 0 as none: 500 microseconds round down
    // to 0 and become 1 ms. The upper bound keeps the cast to int in range.
    qrequest.setTransferTimeout(static_cast<int>(std::clamp<std::int64_t>(milliseconds.count(), 1, INT32_MAX)));
    for (const auto& [name, value] : request.headers) {
      qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    QNetworkReply* reply = worker.manager->sendCustomRequest(qrequest, QByteArray::fromStdString(request.method),
                                                             QByteArray::fromStdString(request.body));
    worker.replies[id] = reply;
    auto body = std::make_shared<std::string>();
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body] {
      const QByteArray chunk = reply->readAll();
      // Never wraps, as the body cannot grow past kMaxBody: with 60000 of 65536 bytes held, a
      // chunk of 10000 adds 5536. The chunk is read whole regardless, so the surplus does not pile
      // up in the reply.
      const std::size_t room = kMaxBody - body->size();
      body->append(chunk.constData(), std::min<std::size_t>(room, static_cast<std::size_t>(chunk.size())));
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, id, reply, body] {
      const QByteArray rest = reply->isOpen() ? reply->readAll() : QByteArray();
      body->append(rest.constData(), std::min<std::size_t>(kMaxBody - body->size(), static_cast<std::size_t>(rest.size())));
      Answer answer;
      const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      // The status is asked before the error, because Qt also reports an error for replies such as
      // 404, which are ordinary responses here.
      if (status.isValid()) {
        answer.kind = Answer::Kind::response;
        answer.status = status.toInt();
        for (const auto& [name, value] : reply->rawHeaderPairs()) answer.headers.emplace_back(name.toStdString(), value.toStdString());
        answer.body = std::move(*body);
      } else if (reply->error() != QNetworkReply::NoError) {
        answer.kind = Answer::Kind::transportError;
        answer.error = reply->errorString().toStdString();
      } else {
        answer.kind = Answer::Kind::notHttp;
        answer.error = "reply without an HTTP status";
      }
      worker_->replies.erase(id);
      // Deleted later, since this handler runs inside the reply's own signal.
      reply->deleteLater();
      deliver(id, std::move(answer));
    });
  });
}

void QtClient::abort(RequestId id) {
  QMetaObject::invokeMethod(&worker_->context, [this, id] {
    auto found = worker_->replies.find(id);
    // The reply has already finished, and its answer is posted or about to be.
    if (found == worker_->replies.end()) return;
    QNetworkReply* reply = found->second;
    worker_->replies.erase(found);
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->abort();
    reply->deleteLater();
  });
}

}  // namespace pelorin::http
