#pragma once

#include <mutex>
#include <string>

// The lock of one configuration file, shared by everything that writes it (pipe updates, archive
// copies, saves, token write-backs), so that these never interleave. Files are told apart by
// their absolute, normalised path; the lock lives for the whole run.
std::mutex& ConfigFileLock(const std::string& AFileName);
