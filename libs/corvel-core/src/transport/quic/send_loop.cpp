// The send loop: each pass asks ngtcp2 for packets, stream by stream in the
// order streams queued data, and hands them to the datagram batcher.
#include <algorithm>
#include <array>
#include <cstring>

#include "transport/quic/common.hpp"
#include "transport/quic/send_loop.hpp"
#include "transport/quic/state.hpp"

namespace corvel::core::transport::detail {

// ---- DatagramBatcher

std::uint8_t* DatagramBatcher::slot(std::size_t max_size) {
  // Checks the largest possible packet, since the real size is unknown until it is written. With a
  // 65536-byte buffer and 1200-byte packets, 54 fill 64800 bytes, so the 55th slot flushes and
  // starts at offset 0.
  if (used_ + max_size > buffer_.size()) flush();
  return buffer_.data() + used_;
}

void DatagramBatcher::add(std::size_t size, const asio::ip::udp::endpoint& to) {
  if (used_ > 0 && (size > segment_ || to != to_)) {
    // It cannot join the batch: send the batch, then start a new one with it.
    const std::size_t at = used_;
    // emit() zeroes used_, so the old batch's length must be saved first: it is also the offset of
    // the new packet. The ranges can overlap (1400 bytes at offset 1200), hence memmove.
    emit(at);
    std::memmove(buffer_.data(), buffer_.data() + at, size);
  }
  if (used_ == 0) {
    segment_ = size;
    to_ = to;
  }
  used_ += size;
  // The first packet sets segment_, so it can't end its own batch. Sizes 1200, 1200, 700 leave as
  // one batch of 3100 bytes.
  if (size < segment_) flush();  // a short packet ends a batch
}

void DatagramBatcher::flush() {
  if (used_ > 0) emit(used_);
}

void DatagramBatcher::emit(std::size_t size) {
  // Cleared even when blocked, so the buffer is reused and slot() keeps returning room.
  used_ = 0;
  if (blocked_) return;
  if (!sink_(buffer_.first(size), segment_, to_)) blocked_ = true;
}

// ---- ConnectionState's send loop

void ConnectionState::schedule_flush() {
  // Requests made before the posted flush runs collapse into one.
  if (flush_posted || phase == Phase::gone) return;
  flush_posted = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    // Cleared before flush(), which may need to post the next pass itself.
    self->flush_posted = false;
    self->flush();
  });
}

void ConnectionState::flush() {
  if (conn == nullptr || !is_open_for_io()) return;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  // The send quantum caps one pass, with at least one packet: 12000 bytes at 1200 each gives 10.
  const std::size_t max_packets = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / max_udp);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::shared_ptr<StreamState>> skipped;
  std::size_t packets = 0;
  // Packets of the pass gather in `ep->batch` and leave in as few system
  // calls as generic segmentation offload allows: equal sizes, one peer.
  EndpointState& endpoint = *ep;
  DatagramBatcher batcher(endpoint.batch, [&endpoint](std::span<const std::uint8_t> data, std::size_t segment,
                                                      const udp::endpoint& to) {
    return endpoint.send_segments(data.data(), data.size(), segment, to);
  });
  while (packets < max_packets) {
    std::uint8_t* out = batcher.slot(max_udp);
    if (batcher.blocked()) break;
    std::shared_ptr<StreamState> s;
    // Streams with nothing left to send are dropped here. The front stream stays queued until it
    // is drained or blocked.
    while (!send_queue.empty()) {
      if (send_queue.front()->has_pending_send()) {
        s = send_queue.front();
        break;
      }
      send_queue.front()->in_send_queue = false;
      send_queue.pop_front();
    }
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    bool fin = false;
    if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t off = s->chunks_base;
      std::uint64_t covered = s->sent;
      for (auto& chunk : s->chunks) {
        const std::uint64_t chunk_end = off + chunk.size();
        // Skips bytes already packetised: with sent 250 and a chunk covering 200 to 300, the entry
        // starts 50 bytes in and is 50 long.
        if (chunk_end > s->sent && nvec < vec.size()) {
          const std::uint64_t skip = s->sent > off ? s->sent - off : 0;
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = static_cast<std::size_t>(chunk.size() - skip);
          ++nvec;
          covered = chunk_end;
        }
        off = chunk_end;
      }
      // FIN may go only with the last queued byte. If 20 chunks of 100 bytes wait, 16 entries
      // cover 1600 of 2000, so FIN is held back.
      if (s->fin_requested && covered == s->end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    ngtcp2_ssize datalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, max_udp, &datalen, flags, sid,
                                                     nvec > 0 ? vec.data() : nullptr, nvec, ts);
    if (n < 0) {
      // Not a failure: the data was taken and the packet still has room. used_ hasn't changed, so
      // the next slot() returns the same address, as ngtcp2 needs to go on with that packet. With
      // no stream left, the call with sid -1 completes it.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account_sent(*s, datalen, fin);
        if (!s->has_pending_send()) {
          s->in_send_queue = false;
          send_queue.pop_front();
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        // Flow control holds this stream only. It leaves the queue for this pass so others can
        // send, and in_send_queue stays true because it returns below.
        skipped.push_back(s);
        send_queue.pop_front();
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        // Unless we reset the stream ourselves, ngtcp2's refusal is recorded as a stop by the
        // peer. The notify wakes writers waiting on a stream that can't send again.
        if (!s->reset_local) s->stopped = true;
        s->send_closed = true;
        s->in_send_queue = false;
        send_queue.pop_front();
        s->writable.notify();
        continue;
      }
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      CloseInfo info;
      info.kind = CloseInfo::Kind::transport;
      info.code = ccerr.error_code;
      // Packets already written leave before the connection closes.
      batcher.flush();
      close_with(ccerr, std::move(info));
      return;
    }
    // Nothing to send now, or congestion control forbids it; queued streams stay queued.
    if (n == 0) break;
    if (s) {
      account_sent(*s, datalen, fin);
      if (!s->has_pending_send()) {
        s->in_send_queue = false;
        send_queue.pop_front();
      }
    }
    ++packets;
    batcher.add(static_cast<std::size_t>(n), from_addr(ps.path.remote));
  }
  batcher.flush();
  // Pushing to the front in reverse restores the original order: skipped A, B go back as B, then
  // A.
  for (auto it = skipped.rbegin(); it != skipped.rend(); ++it) send_queue.push_front(*it);
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // Quantum used up, so more may be waiting: yield the strand and continue in a new pass. A full
  // socket is excluded, as an immediate retry would likely meet it still full.
  if (packets >= max_packets && !batcher.blocked()) schedule_flush();
  arm_timer();
}

}  // namespace corvel::core::transport::detail
