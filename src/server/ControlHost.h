#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmdMessage/CmdMessage.pb.h"
#include "platform/Result.h"

namespace raziviz::server {

class ControlSession;
struct ControlServerOptions;

// ControlHost is what a ControlSession needs of the server that runs it
// (ControlServer). Safe from any thread; the host outlives every session
// and joins its threads before it goes.
class ControlHost {
 public:
  virtual ~ControlHost() = default;
  // Options are the server's settings, fixed for its life.
  virtual const ControlServerOptions& Options() const = 0;
  // Spawn runs fn on a thread the host joins when it stops; fails when no
  // thread can be started.
  virtual Status Spawn(std::function<void()> fn) = 0;
  // SessionConnected files session under its device after CONNECT and
  // queues the device's route list.
  virtual void SessionConnected(const std::shared_ptr<ControlSession>& session, const rzv::CmdMessage& connect) = 0;
  // TipsAnswered records the device's answer to TIPS.
  virtual void TipsAnswered(const std::string& device, const rzv::CmdMessage& answer) = 0;
  // RouteList is the device's current route-list text ("[]" when none).
  virtual std::string RouteList(const std::string& device) const = 0;
  // RouteListSent records that text went to one of the device's sessions.
  virtual void RouteListSent(const std::string& device, const std::string& text) = 0;
  // SessionDropped counts a session closed for bad input.
  virtual void SessionDropped() = 0;
  // SessionEnded forgets a session whose connection has ended.
  virtual void SessionEnded(const std::shared_ptr<ControlSession>& session) = 0;
};

}  // namespace raziviz::server
