#pragma once
// HTTP through QNetworkAccessManager on a thread of its own, so it works with
// any main queue. Default TLS checks (a certificate error fails the request),
// the request's time-out as transfer time-out, no redirect following.
#include <QThread>
#include <memory>

#include "platform/http/http_client.h"

class QNetworkAccessManager;
class QObject;

namespace pelorin::http {

class QtClient final : public Client {
 public:
  explicit QtClient(base::MainQueue& queue);
  // Aborts open requests; their callbacks are not called.
  ~QtClient() override;

 protected:
  void start(RequestId id, Request request) override;
  void abort(RequestId id) override;

 private:
  struct Worker;
  QThread thread_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace pelorin::http
