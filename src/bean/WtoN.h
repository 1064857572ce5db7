#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/Mutex.h"

// Declared only: the record holds these by reference and never calls them,
// which keeps bean free of the network packages.
namespace raziviz::quic {
class Stream;
}
namespace raziviz::net {
class Connection;
}

namespace raziviz::bean {

// WtoN is the record of one channel: a remote user's connection carried on
// the tunnel stream W and relayed to the local connection N. The stream
// reader, the local read pump and any closing thread share it.
//
// Once Close has run, the record is finished for good: N is gone and a
// local connection that arrives later is refused (SetN returns false), so a
// dial that completes after the channel was closed cannot leave a socket
// behind.
struct WtoN {
  WtoN(std::string channelId, std::shared_ptr<quic::Stream> w) : ChannelId(std::move(channelId)), W(std::move(w)) {}
  WtoN(const WtoN&) = delete;
  WtoN& operator=(const WtoN&) = delete;

  // ChannelId is the id the tunnel server gave the channel.
  const std::string ChannelId;
  // W is the stream on which the channel was announced.
  const std::shared_ptr<quic::Stream> W;

  // N is the local connection; nullptr before the dial succeeded, for a
  // channel without a local end, and after Close.
  std::shared_ptr<net::Connection> N() const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return n_;
  }

  // SetN stores the local connection. Returns false, storing nothing, when
  // the record was closed meanwhile: the caller must close conn itself.
  bool SetN(std::shared_ptr<net::Connection> conn) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    if (closed_) return false;
    n_ = std::move(conn);
    return true;
  }

  // Close finishes the record and hands back N (nullptr if there was none)
  // for the caller to close.
  std::shared_ptr<net::Connection> Close() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    closed_ = true;
    return std::exchange(n_, nullptr);
  }

  bool Closed() const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return closed_;
  }

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<net::Connection> n_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace raziviz::bean
