#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace raziviz::server {

struct ControlServerOptions {
  // Host and Port are where the TCP listener binds (port 0: a free one).
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 6666;
  // MaxConnections caps the connections open at once; further ones are
  // closed as soon as they are accepted.
  std::size_t MaxConnections = 1024;
  // ConnectTimeout is how long a new connection may take to send CONNECT.
  std::chrono::milliseconds ConnectTimeout{30000};
  // MaxQueued caps the messages waiting to be written to one connection; a
  // client that reads slower than that is dropped.
  std::size_t MaxQueued = 1000;
  // MaxDeviceRecords caps the device IDs with a DeviceRecord; once it is
  // reached, the record of a device without connections or routes is
  // dropped to make room.
  std::size_t MaxDeviceRecords = 1024;
  // OnChange, when set, is told after each change of a device's record or
  // of the Dropped count, without the server's lock held (so that it may
  // read them).
  std::function<void()> OnChange;
};

}  // namespace raziviz::server
