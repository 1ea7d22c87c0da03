#include "configurator/app/Main.UiQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <deque>
#include <mutex>
#include <utility>

namespace {

// Lives on the user-interface thread; each event it gets runs the work queued so far. The event
// itself carries nothing, and only Qt reads and frees it.
class TUiQueue : public QObject {
 public:
  TUiQueue() { moveToThread(QCoreApplication::instance()->thread()); }

  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(lock_);
      queue_.push_back(std::move(work));
    }
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
  }

 protected:
  void customEvent(QEvent*) override {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(lock_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;  // guarded
};

}  // namespace

void RunOnUiThread(std::function<void()> work) {
  static TUiQueue queue;
  queue.Post(std::move(work));
}
