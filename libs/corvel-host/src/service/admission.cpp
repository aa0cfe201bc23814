#include "service/admission.hpp"

#include "corvel/core/net/ipv4.hpp"

namespace corvel::host {
namespace {

bool in_local_ranges(const asio::ip::address_v4& v4) { return core::ipv4::is_local(v4.to_bytes()); }

}  // namespace

core::Result<void> check_bind_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    if (v4.is_unspecified() || in_local_ranges(v4)) return {};
  } else if (address.to_v6().is_unspecified() || address.to_v6().is_loopback()) {
    return {};
  }
  return core::fail(core::Error("refusing to listen on the public address " + address.to_string()));
}

bool peer_allowed(const asio::ip::address& peer) {
  if (peer.is_v4()) return in_local_ranges(peer.to_v4());
  return peer.to_v6().is_loopback();
}

struct UnadmittedCount::Place::State {
  State(std::size_t total_cap, std::size_t per_address_cap)
      : max_total(total_cap), max_per_address(per_address_cap) {}
  const std::size_t max_total;
  const std::size_t max_per_address;
  mutable std::mutex lock;  // "unadmitted lock"
  std::size_t total = 0;
  std::map<asio::ip::address, std::size_t> per_address;
};

UnadmittedCount::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), peer_(std::move(other.peer_)) {}

UnadmittedCount::Place& UnadmittedCount::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

void UnadmittedCount::Place::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->lock);
    --state_->total;
    auto it = state_->per_address.find(peer_);
    if (it != state_->per_address.end() && --it->second == 0) state_->per_address.erase(it);
  }
  state_.reset();
}

UnadmittedCount::UnadmittedCount(std::size_t total, std::size_t per_address)
    : state_(std::make_shared<Place::State>(total, per_address)) {}

std::optional<UnadmittedCount::Place> UnadmittedCount::try_enter(const asio::ip::address& peer) {
  std::lock_guard lock(state_->lock);
  if (state_->total >= state_->max_total) return std::nullopt;
  std::size_t& from_peer = state_->per_address[peer];
  if (from_peer >= state_->max_per_address) return std::nullopt;
  ++from_peer;
  ++state_->total;
  return Place(state_, peer);
}

std::size_t UnadmittedCount::total() const {
  std::lock_guard lock(state_->lock);
  return state_->total;
}

}  // namespace corvel::host
