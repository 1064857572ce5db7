#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

#include "Protol/Protol.h"
#include "bean/WtoN.h"
#include "net/CallMsg.h"
#include "net/Connection.h"
#include "net/handler/StreamWriter.h"
#include "platform/Result.h"
#include "util/TokenBucket.h"

namespace raziviz::net::handler {

// ClientChannel is one channel of a tunnel on the client's side: the
// stream the server announced it on, the local connection it is relayed
// to, the pacing of both directions by the tunnel's token buckets, and its
// close. The stream reader writes into its local end, the local read pump
// into its stream, and any thread may close it.
//
// The channel lives in the ChannelTable under its key for as long as it is
// open; taking it out of the table is the claim to close it, so of several
// closes at once only one acts. Once closed it is finished for good: its
// local end is closed, a local connection that arrives later is refused,
// and every wait of its writers (token buckets, the stream's turn) ends at
// once. A frame already partly written is finished first, unpaced, so the
// stream stays readable for the DISCONNECTED that follows.
class ClientChannel final : public std::enable_shared_from_this<ClientChannel> {
 public:
  // Tell says whether closing a channel tells the server (DISCONNECTED).
  enum class Tell { Server, Nobody };
  // kMaxRun is the most DATA frames one gathered write to the local end
  // carries.
  static constexpr std::size_t kMaxRun = 64;

  // tableKey is the channel's key in the ChannelTable. writer is its
  // stream's writer (nullptr: a channel without a stream, which only tests
  // make). inLimit paces what goes to the local end, outLimit the frames
  // into the tunnel; nullptr means no limit. callMsg takes the channel's
  // log lines.
  ClientChannel(std::string tableKey, std::string channelId, std::shared_ptr<StreamWriter> writer,
                std::shared_ptr<util::TokenBucket> inLimit, std::shared_ptr<util::TokenBucket> outLimit,
                net::CallMsg callMsg);
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  const std::string& Id() const { return record_.ChannelId; }
  // Record is the channel's stream W and local connection N.
  const bean::WtoN& Record() const { return record_; }
  // Writer is the writer of the channel's stream, shared with every
  // channel announced on it.
  const std::shared_ptr<StreamWriter>& Writer() const { return writer_; }
  const net::CallMsg& CallMsg() const { return callMsg_; }
  // PacedOut says whether frames into the tunnel wait for tokens.
  bool PacedOut() const { return outLimit_ != nullptr; }
  bool Closed() const { return record_.Closed(); }

  // AttachLocal makes conn the channel's local end. Returns false, keeping
  // nothing, when the channel was closed meanwhile: the caller closes conn.
  bool AttachLocal(std::shared_ptr<Connection> conn) { return record_.SetN(std::move(conn)); }

  // writeInData writes data to the local end under the inbound limit, in
  // pieces of at most the bucket's capacity; data for a channel without a
  // local end is dropped silently. A failed write is reported
  // ("往内网写数据错误：" + text) and drops the rest of the data; a close
  // of the channel ends its bucket waits.
  void writeInData(std::span<const std::uint8_t> data);
  // writeInRun writes a run of DATA frames to the local end in gathered
  // writes (no inbound limit). Returns how many of them are dealt with:
  // all, or those up to and including the first failed one, which is
  // reported; its caller relays the others one by one.
  std::size_t writeInRun(std::span<const protol::DataView> run);
  // tryWriteIn writes a run of at most kMaxRun DATA frames to the local end as
  // far as its socket takes them without waiting (no inbound limit);
  // returns how many went out whole.
  std::size_t tryWriteIn(std::span<const protol::DataView> run);

  // writeOutData writes one frame to the stream under the outbound limit,
  // in pieces of at most the bucket's capacity, holding the stream's turn
  // for the whole frame. Returns the first failed write's error, or
  // "channel closed" when the channel closed while the frame waited (for
  // the turn or for tokens).
  Status writeOutData(std::span<const std::uint8_t> frame);
  // writeOutData of the frame head + payload, given in those two pieces
  // (see protol::DataFrameWriter::Head): without a limit the payload goes
  // to the stream without being copied into a frame first.
  Status writeOutData(std::span<const std::uint8_t> head, std::span<const std::uint8_t> payload);
  // writeOutData of whole frames given in pieces laid end to end (each
  // frame's head and payload): without a limit they go to the stream in one
  // write, in one turn; with it they are paced as the one frame above is.
  Status writeOutData(std::span<const std::span<const std::uint8_t>> pieces);
  // writeOutInPlace is one write of whole frames that fill lays straight
  // into the stream's send buffer, in the channel's turn of the stream
  // (see quic::Stream::WriteInPlace for minBytes, maxBytes and fill); for a
  // channel without an outbound limit only (PacedOut false). Returns the
  // bytes queued, or the write's error, or "channel closed" when the
  // channel closed while the write waited for its turn.
  Result<std::size_t> writeOutInPlace(std::size_t minBytes, std::size_t maxBytes, const quic::Stream::Fill& fill);

  // Close takes the channel out of the ChannelTable and ends it; does
  // nothing when it is no longer there (whoever took it out ends it), so
  // two closes write at most one DISCONNECTED.
  void Close(Tell tell);
  // End finishes a channel that its caller has taken out of the table: the
  // local end is closed and its writers' waits end; with Tell::Server a
  // DISCONNECTED goes on the stream ahead of queued data (unless the stream
  // is stuck, see StreamWriter), then the stream's sending side is closed.
  // The sending side is left open when the stream is keepOpen (a newer
  // channel announced on it replaces this one). Never throws.
  void End(Tell tell, const quic::Stream* keepOpen = nullptr);

 private:
  const std::string tableKey_;
  bean::WtoN record_;
  const std::shared_ptr<StreamWriter> writer_;
  const std::shared_ptr<util::TokenBucket> inLimit_;
  const std::shared_ptr<util::TokenBucket> outLimit_;
  const net::CallMsg callMsg_;
  // stop_ is stopped once, by End: the waits of this channel's writers end.
  std::stop_source stop_;
};

}  // namespace raziviz::net::handler
