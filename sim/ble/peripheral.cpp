// The host side of a peripheral: see sim/ble_peripheral.h.
#include "sim/ble_peripheral.h"

namespace sim::ble {

// The constructor routes each L2CAP SDU by channel: ATT requests go to the ATT server, SMP PDUs go
// to pairing, and signaling PDUs are either taken as a connection-parameter answer or rejected.
// Registering with the link layer first is what makes its events reach the ll_ methods below.
Peripheral::Peripheral(LinkLayer& ll, uint32_t seed)
    : ll_(ll), l2cap_(ll), pairing_(Pairing::Role::kResponder, seed) {
  ll_.set_host(this);
  l2cap_.on_sdu = [this](uint16_t cid, const Bytes& sdu) {
    if (cid == kCidAtt) {
      Bytes rsp = att_.handle(sdu);
      // An empty result from the ATT server means nothing is sent back. A response is also dropped
      // once the link is down, because L2CAP state is reset on every connect and disconnect.
      if (!rsp.empty() && connected_) l2cap_.send(kCidAtt, rsp, 0);
    } else if (cid == kCidSmp) {
      pairing_.received(sdu);
    } else if (cid == kCidSignaling && sdu.size() >= 4) {
      // A signaling PDU is code, identifier and a two-byte length, followed by its data. The
      // result sits in bytes 4 and 5, little-endian, and 0 means accepted. For example, bytes 00
      // 00 give true, and 01 00 give false.
      if (sdu[0] == kSigConnParamResponse && sdu.size() >= 6) {
        if (on_update_response) on_update_response((sdu[4] | (sdu[5] << 8)) == 0);
      } else if (sdu[0] != kSigCommandReject && sdu[0] != kSigConnParamResponse) {
        // The reject echoes the request's identifier. It carries a 2-byte data field of reason 0.
        l2cap_.send(kCidSignaling, {kSigCommandReject, sdu[1], 2, 0, 0, 0}, 0);
      }
    }
  };
  // Tag 0 marks every send the host makes on its own (ATT responses, SMP, signaling), so only
  // sends tagged by a notify caller are reported.
  l2cap_.on_sent = [this](uint32_t tag) {
    if (tag && on_sent) on_sent(tag);
  };
  pairing_.send = [this](const Bytes& pdu) { l2cap_.send(kCidSmp, pdu, 0); };
  // With no handler installed, the passkey is refused at once. Pairing then ends through on_failed
  // instead of waiting on a key nobody will give.
  pairing_.on_passkey_request = [this] {
    if (on_passkey_request)
      on_passkey_request();
    else
      pairing_.passkey_refused();
  };
  pairing_.on_key = [this](const Key& stk) {
    // This marks that the key now given to the link layer came from pairing. The next encryption
    // change is then reported as the end of pairing.
    pairing_keyed_ = true;
    ll_.set_peripheral_key(stk);
  };
  pairing_.on_failed = [this](uint8_t reason) {
    pairing_keyed_ = false;
    if (on_pairing_done) on_pairing_done(reason);
  };
}

bool Peripheral::notify(uint16_t handle, const uint8_t* data, size_t len, uint32_t tag,
                        bool indication) {
  // Returns false when there is no link. Otherwise the tag comes back through on_sent once L2CAP
  // reports the PDU sent.
  if (!connected_) return false;
  l2cap_.send(kCidAtt,
              indication ? AttServer::indication(handle, data, len)
                         : AttServer::notification(handle, data, len),
              tag);
  return true;
}

void Peripheral::request_security(uint8_t auth) {
  if (connected_) l2cap_.send(kCidSmp, {kSmpSecurityRequest, auth}, 0);
}

bool Peripheral::request_connection_update(uint16_t min_interval, uint16_t max_interval,
                                           uint16_t latency, uint16_t timeout) {
  if (!connected_) return false;
  // The request carries 8 data bytes: the four values as little-endian 16-bit words. For example,
  // a min_interval of 0x0018 becomes 18 00. The identifier is advanced before each request, so
  // each one carries a new identifier.
  Bytes b{kSigConnParamRequest, ++signal_id_, 8, 0};
  for (uint16_t v : {min_interval, max_interval, latency, timeout}) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  l2cap_.send(kCidSignaling, b, 0);
  return true;
}

void Peripheral::ll_connection_updated(const ConnectionParams& p) {
  if (on_connection_updated) on_connection_updated(p);
}

void Peripheral::ll_advertising_ended(uint8_t status) {
  if (on_advertising_ended) on_advertising_ended(status);
}

void Peripheral::ll_connected(const LinkLayer::ConnInfo& c) {
  // Every new link starts from fresh L2CAP, ATT connection and pairing state, exactly as a
  // disconnect leaves it.
  connected_ = true;
  l2cap_.reset();
  att_.reset_connection();
  pairing_.reset();
  pairing_keyed_ = false;
  if (on_connected) on_connected(c);
}

void Peripheral::ll_disconnected(uint8_t reason) {
  connected_ = false;
  l2cap_.reset();
  att_.reset_connection();
  pairing_.reset();
  pairing_keyed_ = false;
  if (on_disconnected) on_disconnected(reason);
}

void Peripheral::ll_acl(uint8_t llid, const uint8_t* data, size_t len) {
  l2cap_.acl(llid, data, len);
}

void Peripheral::ll_completed(int n) { l2cap_.completed(n); }

void Peripheral::ll_encryption_changed(uint8_t status) {
  // The link counts as authenticated only when encryption succeeded and pairing used passkey
  // entry.
  att_.set_encrypted(status == kSuccess);
  att_.set_authenticated(status == kSuccess && pairing_.passkey_entry());
  // An encryption change without a key from pairing since the last reset only updates the ATT
  // flags. The flag is cleared before the callback so pairing is reported once.
  if (!pairing_keyed_) return;
  pairing_keyed_ = false;
  if (on_pairing_done) on_pairing_done(status);
}

}  // namespace sim::ble
