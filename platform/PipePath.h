#pragma once

#include <string>
#include <string_view>

namespace platform {

// The folder of the local sockets that stand in for named pipes: TANDEMIA_PIPE_DIR when set,
// else /run/tandemia for root, else "$XDG_RUNTIME_DIR/tandemia", else "/tmp/tandemia-UID".
// Both programs ask here, so that client and service meet at the same file.
std::string PipeSocketFolder();

// The socket file of a pipe name: its last component ("\\.\pipe\NAME" -> NAME) in the folder.
std::string PipeSocketPath(std::string_view pipeName);

}  // namespace platform
