/*
 * Hands out one process-wide TVOSDelays; tests overwrite its fields.
 */
#include "configurator/app/Main.Delays.h"

TVOSDelays& TVOSDelays::Current() {
  static TVOSDelays delays;
  return delays;
}
