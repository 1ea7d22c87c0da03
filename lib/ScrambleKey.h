#pragma once

#include <cstdint>

// The password scrambler's constants, compiled into the service and the configuration program
// alike, so that a password scrambled by one is read by the other. Changing any of them makes
// every stored password unreadable.

// The key used when the environment variable kScrambleKeyVariable is not set.
inline constexpr uint16_t kScrambleKeyDefault = 0x2B6D;
inline constexpr const char* kScrambleKeyVariable = "TANDEMIA_SCRAMBLE_KEY";

// Mixing constants of the scrambler's state.
inline constexpr uint16_t kScrambleMultiplier = 0x9E37;
inline constexpr uint16_t kScrambleAddend = 0x7F4A;
