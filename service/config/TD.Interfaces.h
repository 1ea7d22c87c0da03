#pragma once

#include <string>

#include "platform/DateTime.h"

class IhxRowset;

// How the rest of the service reaches the background controllers. Every operation hands its
// arguments to the controller's own thread and returns at once; it may be called from any
// thread, also while the caller holds a lock of its own.

// The shortening controller. AStatName is the mapping's room name of the primary system.
class IShortenController {
 public:
  virtual ~IShortenController() = default;
  // One booking of one room; times local.
  virtual void UpdateItem(const std::string& AStatName, const std::string& AUid, TDateTime AStart,
                          TDateTime AFinish) = 0;
  // The complete current bookings of one room, a primary booking table ("UID", "Start",
  // "Finish", local times), read during the call; an empty table removes the room's bookings.
  virtual void UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) = 0;
};

// The e-mail reminder controller.
class IEmailController {
 public:
  virtual ~IEmailController() = default;
  // The complete current bookings of one room, a primary booking table ("UID", "Start",
  // "Subject", "Organizer", local times), read during the call.
  virtual void UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) = 0;
};

// The send-mail controller.
class ISendMailController {
 public:
  virtual ~ISendMailController() = default;
  // One mail requested by a display. AStatName spaces the mails of one requester (the calling
  // station's id as decimal text); it is no recipient.
  virtual void AddItem(const std::string& AStatName, const std::string& ASubject,
                       const std::string& ABody) = 0;
};
