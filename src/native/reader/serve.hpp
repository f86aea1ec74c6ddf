#pragma once

namespace zub::reader {

// Sends READY on the channel (fd 0), then answers its chunks until the caller closes it.
// Returns the exit status.
int serve();

} // namespace zub::reader
