/*!
 * \file LoRaMacSerializer.cpp
 *
 * \brief Frame serializer: multi-byte counters, addresses and the MIC go
 *        least significant byte first, EUIs reversed from their stored order.
 */
#include "LoRaMacSerializer.h"

#include "utilities.h"

namespace {

// Writes the low size bytes of value, least significant first, and returns the position after the
// last one so calls can be chained. For example, value 0x1234 with size 2 puts 0x34 then 0x12. Any
// bits above size bytes are dropped.
uint16_t PutLe(uint8_t* buf, uint16_t pos, uint32_t value, uint8_t size) {
  for (uint8_t i = 0; i < size; i++) {
    buf[pos++] = static_cast<uint8_t>(value >> (8 * i));
  }
  return pos;
}

// Copies the eight EUI bytes in reverse order through memcpyr. The JoinEUI size serves DevEUI as
// well because both fields are eight bytes.
uint16_t PutEui(uint8_t* buf, uint16_t pos, const uint8_t* eui) {
  memcpyr(&buf[pos], eui, LORAMAC_JOIN_EUI_FIELD_SIZE);
  return static_cast<uint16_t>(pos + LORAMAC_JOIN_EUI_FIELD_SIZE);
}

}  // namespace

// BufSize is the buffer's capacity on entry and the frame length on success. A buffer shorter than
// the 23-byte join request is refused before anything is written. The MIC field is written as the
// message holds it, so the frame carries whatever MIC was stored before the call.
LoRaMacSerializerStatus_t LoRaMacSerializerJoinRequest(LoRaMacMessageJoinRequest_t* macMsg) {
  if (macMsg == nullptr || macMsg->Buffer == nullptr) {
    return LORAMAC_SERIALIZER_ERROR_NPE;
  }
  if (macMsg->BufSize < LORAMAC_JOIN_REQ_MSG_SIZE) {
    return LORAMAC_SERIALIZER_ERROR_BUF_SIZE;
  }
  uint8_t* buf = macMsg->Buffer;
  uint16_t pos = 0;
  buf[pos++] = macMsg->MHDR.Value;
  pos = PutEui(buf, pos, macMsg->JoinEUI);
  pos = PutEui(buf, pos, macMsg->DevEUI);
  pos = PutLe(buf, pos, macMsg->DevNonce, LORAMAC_DEV_NONCE_FIELD_SIZE);
  pos = PutLe(buf, pos, macMsg->MIC, LORAMAC_MIC_FIELD_SIZE);
  // pos is 23 at this point, so the narrowing to uint8_t cannot lose bits.
  macMsg->BufSize = static_cast<uint8_t>(pos);
  return LORAMAC_SERIALIZER_SUCCESS;
}

// Uses the same capacity-in, length-out rule for BufSize as the join request, with a 24-byte
// frame.
LoRaMacSerializerStatus_t LoRaMacSerializerReJoinType1(LoRaMacMessageReJoinType1_t* macMsg) {
  if (macMsg == nullptr || macMsg->Buffer == nullptr) {
    return LORAMAC_SERIALIZER_ERROR_NPE;
  }
  if (macMsg->BufSize < LORAMAC_RE_JOIN_1_MSG_SIZE) {
    return LORAMAC_SERIALIZER_ERROR_BUF_SIZE;
  }
  uint8_t* buf = macMsg->Buffer;
  uint16_t pos = 0;
  buf[pos++] = macMsg->MHDR.Value;
  buf[pos++] = macMsg->ReJoinType;
  pos = PutEui(buf, pos, macMsg->JoinEUI);
  pos = PutEui(buf, pos, macMsg->DevEUI);
  pos = PutLe(buf, pos, macMsg->RJcount1, LORAMAC_RJCOUNT_1_FIELD_SIZE);
  pos = PutLe(buf, pos, macMsg->MIC, LORAMAC_MIC_FIELD_SIZE);
  macMsg->BufSize = static_cast<uint8_t>(pos);
  return LORAMAC_SERIALIZER_SUCCESS;
}

LoRaMacSerializerStatus_t LoRaMacSerializerReJoinType0or2(LoRaMacMessageReJoinType0or2_t* macMsg) {
  if (macMsg == nullptr || macMsg->Buffer == nullptr) {
    return LORAMAC_SERIALIZER_ERROR_NPE;
  }
  if (macMsg->BufSize < LORAMAC_RE_JOIN_0_2_MSG_SIZE) {
    return LORAMAC_SERIALIZER_ERROR_BUF_SIZE;
  }
  uint8_t* buf = macMsg->Buffer;
  uint16_t pos = 0;
  buf[pos++] = macMsg->MHDR.Value;
  buf[pos++] = macMsg->ReJoinType;
  // NetID is copied in stored order, unlike the EUIs, which are reversed by PutEui. The whole
  // frame is 19 bytes.
  memcpy1(&buf[pos], macMsg->NetID, LORAMAC_NET_ID_FIELD_SIZE);
  pos += LORAMAC_NET_ID_FIELD_SIZE;
  pos = PutEui(buf, pos, macMsg->DevEUI);
  pos = PutLe(buf, pos, macMsg->RJcount0, LORAMAC_RJCOUNT_0_FIELD_SIZE);
  pos = PutLe(buf, pos, macMsg->MIC, LORAMAC_MIC_FIELD_SIZE);
  macMsg->BufSize = static_cast<uint8_t>(pos);
  return LORAMAC_SERIALIZER_SUCCESS;
}

// The needed size is 12 fixed bytes plus FOptsLen, plus one port byte and the payload when there
// is one. For example, FOptsLen 3 and a 10-byte payload need 12 + 3 + 1 + 10 = 26 bytes.
LoRaMacSerializerStatus_t LoRaMacSerializerData(LoRaMacMessageData_t* macMsg) {
  if (macMsg == nullptr || macMsg->Buffer == nullptr) {
    return LORAMAC_SERIALIZER_ERROR_NPE;
  }
  const uint8_t fOptsLen = macMsg->FHDR.FCtrl.Bits.FOptsLen;
  const uint8_t payloadSize = macMsg->FRMPayloadSize;
  if (payloadSize > 0 && macMsg->FRMPayload == nullptr) {
    return LORAMAC_SERIALIZER_ERROR_NPE;
  }
  // Computed wide: FOpts, port and a full payload together can exceed
  // what BufSize can hold, and then no capacity is enough.
  uint16_t frameSize = static_cast<uint16_t>(LORAMAC_FRAME_PAYLOAD_MIN_SIZE + fOptsLen);
  // A frame with an empty payload carries no FPort byte at all, matching the parser, which reads
  // FPort only when bytes remain past the header.
  if (payloadSize > 0) {
    frameSize = static_cast<uint16_t>(frameSize + LORAMAC_F_PORT_FIELD_SIZE + payloadSize);
  }
  if (macMsg->BufSize < frameSize) {
    return LORAMAC_SERIALIZER_ERROR_BUF_SIZE;
  }
  uint8_t* buf = macMsg->Buffer;
  uint16_t pos = 0;
  buf[pos++] = macMsg->MHDR.Value;
  pos = PutLe(buf, pos, macMsg->FHDR.DevAddr, LORAMAC_DEV_ADDR_FIELD_SIZE);
  buf[pos++] = macMsg->FHDR.FCtrl.Value;
  pos = PutLe(buf, pos, macMsg->FHDR.FCnt, LORAMAC_FHDR_F_CNT_FIELD_SIZE);
  // fOptsLen comes from a four-bit field, so at most 15 bytes are copied, which is the FOpts
  // maximum.
  memcpy1(&buf[pos], macMsg->FHDR.FOpts, fOptsLen);
  pos += fOptsLen;
  if (payloadSize > 0) {
    buf[pos++] = macMsg->FPort;
    memcpy1(&buf[pos], macMsg->FRMPayload, payloadSize);
    pos += payloadSize;
  }
  pos = PutLe(buf, pos, macMsg->MIC, LORAMAC_MIC_FIELD_SIZE);
  // pos never exceeds the checked BufSize here, so it fits in uint8_t.
  macMsg->BufSize = static_cast<uint8_t>(pos);
  return LORAMAC_SERIALIZER_SUCCESS;
}
