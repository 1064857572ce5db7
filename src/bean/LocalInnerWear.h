#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace raziviz::bean {

// ConnectType is a route's transport as the control server writes it. Only
// "TCP", "UDP" and "TCP_UDP" mean anything; they are compared exactly.
using ConnectType = std::string;

// LocalInnerWear is one route (port mapping): which tunnel server to dial,
// the key to register there, and the local service to relay to. Records of
// one route list are shared by reference between the route table, the
// tunnel clients and their supervisors.
struct LocalInnerWear {
  LocalInnerWear() = default;
  // Copies take a snapshot of Status; the copy's flag is independent.
  LocalInnerWear(const LocalInnerWear& other);
  LocalInnerWear& operator=(const LocalInnerWear& other);

  std::string ServerIp;
  std::int64_t ServerPort = 0;
  std::string LocalIp;
  std::int64_t LocalPort = 0;
  std::string ConfigKey;
  raziviz::bean::ConnectType ConnectType;
  std::string Md5;
  // InLimit caps bytes per second written to the local service; 0 or less
  // means no limit.
  std::int64_t InLimit = 0;
  // OutLimit caps bytes per second written into the tunnel (whole frames);
  // 0 or less means no limit.
  std::int64_t OutLimit = 0;
  // Status is whether the route's tunnel is up. It has no JSON form. One
  // supervisor writes it while others read it to draw the status table, hence
  // atomic.
  std::atomic<bool> Status{false};
};

using RouteList = std::vector<std::shared_ptr<LocalInnerWear>>;

// MessageTypeOf maps a transport text to the tunnel protocol's MessageType
// number: "TCP" 0, "UDP" 1, "TCP_UDP" 2, anything else 0.
std::int32_t MessageTypeOf(std::string_view connectType);

// NewLocalInnerWear decodes a route list (a JSON array of route objects, or
// null). Returns the decoder's error text when the text is not such a list.
// Null elements of the array are skipped.
Result<RouteList> NewLocalInnerWear(std::string_view text);

}  // namespace raziviz::bean
