#pragma once

namespace raziviz::platform {

// ExitNow ends the process at once with status, from any thread: the C
// streams are flushed, then nothing more of the process runs. No exit
// handlers, no destructors of statics, no library's unload or detach code,
// so threads still at work (a dial, a read pump, a system library's own
// helper threads) can never find something already torn down under them.
// The system closes the sockets and windows with the process.
[[noreturn]] void ExitNow(int status);

}  // namespace raziviz::platform
