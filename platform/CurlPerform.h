#pragma once

// A libcurl transfer that a cancel token ends within about 100 ms, even while nothing arrives.

#include <curl/curl.h>

#include "platform/Cancellation.h"

namespace platform {

// Runs the easy handle's transfer on the multi handle (which keeps the connections for reuse)
// and removes it again. CURLE_ABORTED_BY_CALLBACK when the token was cancelled.
CURLcode CurlPerformCancellable(CURLM* multi, CURL* easy, const CancelToken* token);

// A CURLOPT_XFERINFOFUNCTION whose data is the CancelToken (or null).
int CurlCancelProgress(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace platform
