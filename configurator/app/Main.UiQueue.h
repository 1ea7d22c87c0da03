#pragma once

// Broker observers that may be called from a delivery thread hand their work to the
// user-interface thread, bound to their widget: once the widget is gone the work is dropped.

#include <QPointer>
#include <functional>
#include <memory>

#include "lib/hxBroker.h"

// Runs the work on the user-interface thread, after what was handed over before it; callable from
// any thread. The work passes through a queue under a lock of this code, not through a Qt event
// that carries it: ThreadSanitizer does not see the hand-over inside Qt, which is not
// instrumented, and would take every access of the work for a race.
void RunOnUiThread(std::function<void()> work);

template <typename TWidget>
ThxBrokerMsg QueuedObserver(TWidget* widget,
                            std::function<void(TWidget&, const std::string& id)> work) {
  // Read and reset on the user-interface thread only.
  auto guard = std::make_shared<QPointer<TWidget>>(widget);
  return ThxBrokerMsg{
      widget, [guard, work](const void*, const std::string&, const std::string& id, const TValue&) {
        RunOnUiThread([guard, work, id] {
          if (!guard->isNull()) work(**guard, id);
        });
      }};
}
