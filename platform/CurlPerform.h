#pragma once

// A libcurl transfer that a cancel token ends within about 100 ms, even while nothing arrives.

#include <curl/curl.h>

#include <chrono>
#include <optional>

#include "platform/Cancellation.h"

namespace platform {

// How one transfer sees its cancel token: ended at the cancellation, or, with a grace, that
// long after it was first seen, so that a write already under way can finish. Used from the
// transfer's thread only.
class CurlCancelWatch {
 public:
  explicit CurlCancelWatch(const CancelToken* token, Milliseconds grace = Milliseconds(0))
      : token_(token), grace_(grace) {}
  bool Ended();

 private:
  const CancelToken* token_;
  Milliseconds grace_;
  std::optional<std::chrono::steady_clock::time_point> seen_;
};

// Runs the easy handle's transfer on the multi handle (which keeps the connections for reuse)
// and removes it again. CURLE_ABORTED_BY_CALLBACK when the token was cancelled.
CURLcode CurlPerformCancellable(CURLM* multi, CURL* easy, const CancelToken* token);
CURLcode CurlPerformCancellable(CURLM* multi, CURL* easy, CurlCancelWatch& watch);

// A CURLOPT_XFERINFOFUNCTION whose data is the CancelToken (or null).
int CurlCancelProgress(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
// A CURLOPT_XFERINFOFUNCTION whose data is the CurlCancelWatch.
int CurlCancelWatchProgress(void* watch, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace platform
