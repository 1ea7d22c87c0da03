#pragma once

// The service reaches the generic JSON layer of the in-house library under its old name.
#include "lib/hxJson.h"
