#pragma once

// Broker observers that may be called from a delivery thread hand their work to the
// user-interface thread, bound to their widget: once the widget is gone the work is dropped.

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "lib/hxBroker.h"

template <typename TWidget>
ThxBrokerMsg QueuedObserver(TWidget* widget,
                            std::function<void(TWidget&, const std::string& id)> work) {
  // Read and reset on the user-interface thread only.
  auto guard = std::make_shared<QPointer<TWidget>>(widget);
  return ThxBrokerMsg{
      widget, [guard, work](const void*, const std::string&, const std::string& id, const TValue&) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, work, id] {
              if (!guard->isNull()) work(**guard, id);
            },
            Qt::QueuedConnection);
      }};
}
