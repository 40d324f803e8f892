#pragma once
// One copy per user: the first copy listens on a local socket in
// $XDG_RUNTIME_DIR (owner-only), named by the application identity; a later
// copy connects, sends the fixed activation request and leaves.
#include <QLocalServer>
#include <QObject>
#include <functional>
#include <memory>
#include <string>

namespace pelorin::app {

class SingleInstance final : public QObject {
 public:
  // The only request there is; anything else is dropped.
  static constexpr char kRequest[] = "orvanta:activate\n";

  enum class Claim {
    kFirst,         // we listen; another copy's request calls onActivate
    kOtherRunning,  // the request went to the running copy: exit 0
    kSkipped,       // no runtime folder (logged once) or no socket possible
  };

  // `runtimeDir` empty: skipped. `identity`: "orvanta" or "orvanta-lab".
  SingleInstance(std::string runtimeDir, std::string identity, std::function<void()> onActivate);
  ~SingleInstance() override;

  Claim claim();
  // Stops answering, so a copy started from now on runs normally.
  void close();
  std::string socketPath() const;

 private:
  void accept();

  std::string runtimeDir_;
  std::string identity_;
  std::function<void()> onActivate_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace pelorin::app
