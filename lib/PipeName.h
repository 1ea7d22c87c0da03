#pragma once

// The service's pipe, which both programs open: its last component is the socket's file name
// (platform::PipeSocketPath).
inline constexpr const char* kServicePipeName =
    "\\\\.\\pipe\\sv3p2w---1DA499E0-9CC1-77F3-61B4-820DBFB9F7E5";
