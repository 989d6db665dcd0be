// The network's crypto, codec and region table against published vectors
// and against frames built on OpenSSL in the test.
#include <gtest/gtest.h>

#include <cstring>

#include "network/crypto.h"
#include "network/lorawan.h"
#include "network/region.h"
#include "reference.h"

namespace {

using namespace sim::network;

// Copies the first 16 decoded bytes into a Block, so the hex text must decode to at least 16 bytes
// and anything longer is cut off; spaces in the text are accepted, as the vectors below show.
Block blk(const std::string& h) {
  ref::Bytes b = ref::from_hex(h);
  Block out{};
  std::memcpy(out.data(), b.data(), 16);
  return out;
}
Key k(const std::string& h) { return ref::key(h); }

// Each case is checked in both directions, so encryption and decryption are each compared with the
// published result rather than only with each other, which a mistake shared by both paths could
// pass.
TEST(Crypto, AesMatchesFips197) {
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},  // appendix C.1
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},  // appendix B
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aes_encrypt(k(c.key), blk(c.plain)), blk(c.cipher));
    EXPECT_EQ(aes_decrypt(k(c.key), blk(c.cipher)), blk(c.plain));
  }
}

// One 64-byte message is tagged at four prefix lengths instead of using four separate messages.
TEST(Crypto, CmacMatchesRfc4493) {
  const Key key = k("2b7e151628aed2a6abf7158809cf4f3c");
  const ref::Bytes msg = ref::from_hex(
      "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    size_t len;
    const char* tag;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  // Lengths 0, 16, 40 and 64 cover the empty message, one complete block, a padded partial last
  // block (40 = 2 × 16 + 8) and several complete blocks, so both CMAC subkey paths are reached.
  for (const Case& c : cases) EXPECT_EQ(aes_cmac(key, msg.data(), c.len), blk(c.tag)) << c.len;
}

// Besides the fixed check value, every prefix of a 14-byte buffer is compared with the test's
// bit-at-a-time CRC.
TEST(Crypto, Crc16CheckValueAndBitwiseReference) {
  const char* s = "123456789";
  EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(s), 9), 0x31C3);
  ref::Bytes b = ref::from_hex("00 00 80 3A 5E 54 01 02 03 04 05 06 07 FF");
  // The bound is inclusive: 15 comparisons for 14 bytes, from the empty prefix to the whole
  // buffer.
  for (size_t n = 0; n <= b.size(); ++n)
    EXPECT_EQ(crc16(b.data(), n),
              ref::crc16_bitwise(ref::Bytes(b.begin(), b.begin() + static_cast<long>(n))));
}

TEST(Crypto, KeyParsing) {
  Key key;
  // Mixed-case hex digits are accepted, and hex() writes the key back in upper case.
  EXPECT_TRUE(parse_key("2B7E151628aed2a6abf7158809cf4f3c", &key));
  EXPECT_EQ(hex(key), "2B7E151628AED2A6ABF7158809CF4F3C");
  // The rejected inputs are empty, 4 digits, 32 characters containing a non-hex digit, and 33
  // digits, so parse_key takes exactly 32 hex digits.
  for (const char* bad :
       {"", "2B7E", "2B7E151628aed2a6abf7158809cf4f3g", "2B7E151628aed2a6abf7158809cf4f3c0"})
    EXPECT_FALSE(parse_key(bad, &key)) << bad;
}

// The shared codec fixtures; kNwk is also the wrong key in the MIC checks and the second root key
// in 1.1.
const Key kApp = k("000102030405060708090A0B0C0D0E0F");
const Key kNwk = k("F0E0D0C0B0A090807060504030201000");
constexpr uint64_t kJoinEui = 0x70B3D57ED0000001ull;
constexpr uint64_t kDevEui = 0x0004A30B001C0530ull;

TEST(Codec, JoinRequestLayoutAndMic) {
  Bytes f = build_join_request(kApp, kJoinEui, kDevEui, 0x1234);
  // The first 19 bytes are also pinned: MHDR 00, JoinEUI 0x70B3D57ED0000001 reversed as 01 00 00
  // D0 7E D5 B3 70, DevEUI reversed, then DevNonce 0x1234 as 34 12.
  EXPECT_EQ(f, ref::join_request(kApp, kJoinEui, kDevEui, 0x1234));
  // EUIs little-endian on the air, DevNonce little-endian.
  EXPECT_EQ(hex(f.data(), 19),
            "00010000D07ED5B37030051C000BA3040034"
            "12");
  JoinRequest jr;
  std::string why;
  ASSERT_TRUE(parse_join_request(f, &jr, &why));
  EXPECT_EQ(jr.join_eui, kJoinEui);
  EXPECT_EQ(jr.dev_eui, kDevEui);
  EXPECT_EQ(jr.dev_nonce, 0x1234);
  EXPECT_TRUE(join_request_mic_ok(f, kApp));
  // The MIC is bound to the key: the same bytes checked under kNwk fail.
  EXPECT_FALSE(join_request_mic_ok(f, kNwk));
  // Index 17 is the low DevNonce byte (1 MHDR + 8 + 8 bytes precede it), so one flipped bit of the
  // body must break the MIC.
  f[17] ^= 1;
  EXPECT_FALSE(join_request_mic_ok(f, kApp));
}

TEST(Codec, JoinAccept10And11AgainstOpenSsl) {
  JoinAccept ja;
  ja.join_nonce = 0x000102;
  ja.net_id = 0x000013;
  ja.dev_addr = 0x26011234;
  ja.dl_settings = 0x12;
  ja.rx_delay = 1;
  for (bool cf : {false, true}) {
    // An empty CFList and a 16-byte CFList both go through the same build and open path.
    ja.cflist = cf ? ref::from_hex("184F84E85684B85E84886684586E8400") : Bytes{};
    // 1.0: MIC and encryption under AppKey.
    Bytes f = build_join_accept(ja, kApp, kApp, false, 0xFF, kJoinEui, 0x0001);
    // 17 bytes are MHDR 1 + body 12 + MIC 4; the CFList adds 16 to make 33.
    ASSERT_EQ(f.size(), cf ? 33u : 17u);
    // OpenSSL decrypts the frame, then the last 4 plaintext bytes must equal the first 4 bytes of
    // the AppKey CMAC over everything before them.
    Bytes plain = ref::open_accept(kApp, f);
    Bytes body(plain.begin(), plain.end() - 4);
    Bytes mic = ref::cmac(kApp, body);
    EXPECT_TRUE(std::equal(mic.begin(), mic.begin() + 4, plain.end() - 4));
    // Expected plaintext: MHDR 20, JoinNonce 0x000102 as 02 01 00, NetID 0x000013 as 13 00 00,
    // DevAddr as 34 12 01 26, DLSettings 12, RxDelay 01, which is 13 bytes.
    EXPECT_EQ(hex(plain.data(), 13),
              "2002010013000034120126"
              "1201");
    JoinAccept back;
    std::string why;
    // Opening with the keys and join values used to build the frame must return the CFList
    // unchanged, including the empty one.
    ASSERT_TRUE(open_join_accept(f, kApp, kApp, 0xFF, kJoinEui, 1, &back, &why)) << why;
    EXPECT_EQ(back.cflist, ja.cflist);

    // 1.1 OptNeg: MIC under JSIntKey over JoinReqType | JoinEUI | DevNonce | body.
    JoinAccept j11 = ja;
    // Setting the top DLSettings bit marks the OptNeg form, and the flag passed to
    // build_join_accept below is true to match.
    j11.dl_settings |= 0x80;
    // JSIntKey input is 06 | DevEUI little-endian, zero-padded to 16 bytes, encrypted under NwkKey
    // by OpenSSL.
    ref::Bytes jsint_in{0x06};
    ref::le(jsint_in, kDevEui, 8);
    jsint_in.resize(16);
    ref::Bytes jsint = ref::aes(kNwk, jsint_in);
    Key jsk{};
    std::memcpy(jsk.data(), jsint.data(), 16);
    EXPECT_EQ(js_int_key(kNwk, kDevEui), jsk);
    // The MIC key (JSIntKey) and the encryption key (NwkKey) differ here, so swapping them in the
    // codec would fail; JoinReqType 0xFF and DevNonce 7 feed the MIC.
    Bytes f11 = build_join_accept(j11, jsk, kNwk, true, 0xFF, kJoinEui, 7);
    Bytes p11 = ref::open_accept(kNwk, f11);
    // MIC input: JoinReqType FF, JoinEUI little-endian, DevNonce 7 as 07 00, then the decrypted
    // body without its MIC.
    Bytes m{0xFF};
    ref::le(m, kJoinEui, 8);
    ref::le(m, 7, 2);
    m.insert(m.end(), p11.begin(), p11.end() - 4);
    Bytes mic11 = ref::cmac(jsk, m);
    EXPECT_TRUE(std::equal(mic11.begin(), mic11.begin() + 4, p11.end() - 4));
  }
}

TEST(Codec, SessionKeysAgainstOpenSsl) {
  SessionKeys s10 = derive_keys_10(kApp, 0x010203, 0x000013, 0x0405);
  ref::Keys r10 = ref::keys10(kApp, 0x010203, 0x000013, 0x0405);
  EXPECT_EQ(s10.fnwk_s_int, r10.fnwk);
  // In 1.0 one network key serves both integrity roles, so both fields must equal the reference's
  // single key.
  EXPECT_EQ(s10.snwk_s_int, r10.fnwk);
  EXPECT_EQ(s10.app_s, r10.app);
  SessionKeys s11 = derive_keys_11(kNwk, kApp, 0x010203, kJoinEui, 0x0405);
  ref::Keys r11 = ref::keys11(kNwk, kApp, 0x010203, kJoinEui, 0x0405);
  EXPECT_EQ(s11.fnwk_s_int, r11.fnwk);
  EXPECT_EQ(s11.snwk_s_int, r11.snwk);
  EXPECT_EQ(s11.nwk_s_enc, r11.nwkenc);
  EXPECT_EQ(s11.app_s, r11.app);
  // In 1.1 the two integrity keys come from different derivation inputs and must differ.
  EXPECT_NE(s11.fnwk_s_int, s11.snwk_s_int);
  // Multicast keys: AES(McKey, 01|McAddr|0...) and 02.
  ref::Bytes in{0x01, 0x78, 0x56, 0x34, 0x12};
  in.resize(16);
  ref::Bytes want = ref::aes(kApp, in);
  Key mk = mc_app_s_key(kApp, 0x12345678);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), mk.begin()));
  in[0] = 0x02;
  want = ref::aes(kApp, in);
  mk = mc_nwk_s_key(kApp, 0x12345678);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), mk.begin()));
}

// Copies a reference key set into the codec's struct, so both sides build frames from the same
// keys.
SessionKeys to_session(const ref::Keys& r) {
  SessionKeys s;
  s.v11 = r.v11;
  s.fnwk_s_int = r.fnwk;
  s.snwk_s_int = r.snwk;
  s.nwk_s_enc = r.nwkenc;
  s.app_s = r.app;
  return s;
}

TEST(Codec, DataFramesAgainstOpenSsl) {
  for (bool v11 : {false, true}) {
    SCOPED_TRACE(v11 ? "1.1" : "1.0");
    // The 1.0 derivation takes a NetID (0x13) and the 1.1 derivation a JoinEUI; JoinNonce 5 and
    // DevNonce 9 are shared.
    ref::Keys r = v11 ? ref::keys11(kNwk, kApp, 5, kJoinEui, 9) : ref::keys10(kApp, 5, 0x13, 9);
    SessionKeys s = to_session(r);
    // 18 bytes need two keystream blocks, the second used only for its first 2 bytes.
    const Bytes payload = ref::from_hex("000102030405060708090A0B0C0D0E0F1011");  // two blocks
    FrameParams p;
    p.mtype = MType::kConfirmedUp;
    p.dev_addr = 0x26011234;
    p.fctrl = kFCtrlAdr | kFCtrlAck;
    // A 32-bit counter whose high half is non-zero: only 0x2345 goes on the air, while encryption
    // and the MIC use the whole value.
    p.fcnt = 0x00012345;
    p.fopts = {0x02, 0x0D};
    p.fport = 7;
    p.payload = payload;
    // ConfFCnt, TxDr and TxCh feed the 1.1 uplink MIC; the same values are passed to ref::uplink.
    p.conf_fcnt = 0x0021;
    p.tx_dr = 5;
    p.tx_ch = 2;
    Bytes f = build_data_frame(s, p);
    EXPECT_EQ(f, ref::uplink(r, true, 0x26011234, kFCtrlAdr | kFCtrlAck, 0x00012345, {0x02, 0x0D},
                             7, payload, 0x0021, 5, 2));
    DataFrame d;
    std::string why;
    ASSERT_TRUE(parse_data_frame(f, &d, &why)) << why;
    EXPECT_EQ(d.mtype, MType::kConfirmedUp);
    EXPECT_EQ(d.dev_addr, 0x26011234u);
    // Parsing sees only the 16 counter bits carried in the frame.
    EXPECT_EQ(d.fcnt, 0x2345);
    ASSERT_TRUE(d.fport);
    EXPECT_EQ(*d.fport, 7);
    Bytes pl = d.payload;
    // Decryption needs the full counter 0x00012345, not the parsed 0x2345; false selects the
    // uplink direction.
    crypt_payload(s.app_s, false, d.dev_addr, 0x00012345, pl);
    EXPECT_EQ(pl, payload);
    // The MIC is recomputed over the frame minus its last 4 bytes with 0x21, the low bits of
    // conf_fcnt.
    EXPECT_EQ(uplink_mic(s, Bytes(f.begin(), f.end() - 4), d.dev_addr, 0x00012345, 0x21, 5, 2),
              d.mic);
    // A different 32-bit counter with the same low bits fails.
    EXPECT_NE(uplink_mic(s, Bytes(f.begin(), f.end() - 4), d.dev_addr, 0x00022345, 0x21, 5, 2),
              d.mic);

    // Downlink: the device's check of the MIC and of the port-0 payload.
    FrameParams q;
    // A port-0 downlink, so its payload is MAC commands encrypted under the network encryption key
    // rather than the application key.
    q.mtype = MType::kUnconfirmedDown;
    q.dev_addr = 0x26011234;
    q.fctrl = kFCtrlAck;
    q.fcnt = 3;
    q.fport = 0;
    q.payload = {0x02, 0x14, 0x01};
    // ConfFCnt here is the low 16 bits of the acknowledged uplink counter.
    q.conf_fcnt = 0x2345;
    Bytes g = build_data_frame(s, q);
    EXPECT_TRUE(ref::downlink_mic_ok(r, g, 3, 0x2345));
    // Without FOpts the payload starts at byte 9 (MHDR 1 + DevAddr 4 + FCtrl 1 + FCnt 2 + FPort 1)
    // and ends before the 4-byte MIC.
    EXPECT_EQ(ref::decrypt(r.nwkenc, true, 0x26011234, 3, Bytes(g.begin() + 9, g.end() - 4)),
              q.payload);
  }
}

TEST(Codec, FOptsEncryptionForms) {
  ref::Keys r = ref::keys11(kNwk, kApp, 5, kJoinEui, 9);
  const Bytes plain{0x03, 0x07, 0x0B, 0x01};
  struct Case {
    bool later, app;
    uint8_t id;
  } cases[] = {{true, false, 1}, {true, true, 2}};
  for (const Case& c : cases) {
    Bytes d = plain;
    crypt_fopts(r.nwkenc, true, 0x26011234, 77, d, c.later, c.app);
    EXPECT_EQ(d, ref::decrypt_fopts11(r.nwkenc, true, 0x26011234, 77, plain, c.id));
  }
  // The original form: A block bytes 4 and 15 zero, i.e. the payload's
  // keystream block with index 0.
  Bytes d = plain;
  // later = false selects the original form; false is also the uplink direction.
  crypt_fopts(r.nwkenc, false, 0x26011234, 77, d, false, false);
  // A block: 01, four zero bytes, direction 00, DevAddr and FCnt 77 little-endian, then 00 and
  // block index 00, which is 16 bytes.
  ref::Bytes a{0x01, 0, 0, 0, 0, 0};
  ref::le(a, 0x26011234, 4);
  ref::le(a, 77, 4);
  a.push_back(0);
  a.push_back(0);
  ref::Bytes s = ref::aes(r.nwkenc, a);
  // Only as many keystream bytes as FOpts bytes are used, here 4.
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(d[i], plain[i] ^ s[i]);
}

// The 1.1 blocks written out byte by byte from the public definitions
// (LoRaWAN 1.1 key derivation, B0/B1 MIC blocks, and the FOpts A block as
// the published 1.1.1 change defines it: 01 | 000000 | id | dir | DevAddr |
// FCnt | 00 | 01), each put through OpenSSL here. Neither the network's
// codec nor the test's reference builds these blocks, so a mistake both
// share cannot pass.
Key to_key(const ref::Bytes& b) {
  // Copies a 16-byte reference result into a Key for comparison with codec fields.
  Key out{};
  std::memcpy(out.data(), b.data(), out.size());
  return out;
}

TEST(Codec, Lorawan11VectorsFromTheDefinition) {
  const Key nwk_s_enc = k("2B7E151628AED2A6ABF7158809CF4F3C");
  const uint32_t addr = 0x26011234;  // 34 12 01 26 on the air
  const Bytes plain{0x0B, 0x01, 0x03, 0x07, 0x02};
  struct FOptsCase {
    const char* what;
    bool down;
    bool app;  // AFCntDown
    uint32_t fcnt;
    const char* a;  // the A block, from the definition
  } fopts_cases[] = {
      {"uplink, FCntUp", false, false, 77, "01 000000 01 00 34120126 4D000000 00 01"},
      {"downlink, NFCntDown", true, false, 0x00010203, "01 000000 01 01 34120126 03020100 00 01"},
      {"downlink, AFCntDown", true, true, 5, "01 000000 02 01 34120126 05000000 00 01"},
  };
  // In each A block 77 becomes 4D000000 and 0x00010203 becomes 03020100; the direction byte is 00
  // up and 01 down, and the id byte is 02 only for AFCntDown.
  for (const FOptsCase& c : fopts_cases) {
    SCOPED_TRACE(c.what);
    const ref::Bytes s = ref::aes(nwk_s_enc, ref::from_hex(c.a));
    Bytes want = plain;
    // The expected ciphertext is the plaintext XORed with the first 5 bytes of the encrypted A
    // block.
    for (size_t i = 0; i < want.size(); ++i) want[i] ^= s[i];
    Bytes got = plain;
    crypt_fopts(nwk_s_enc, c.down, addr, c.fcnt, got, true, c.app);
    EXPECT_EQ(got, want);
    // The test's reference agrees with the definition too.
    EXPECT_EQ(ref::decrypt_fopts11(nwk_s_enc, c.down, addr, c.fcnt, plain, c.app ? 2 : 1), want);
  }

  // Session keys: type | JoinNonce | JoinEUI | DevNonce | pad.
  const uint64_t join_eui = 0x70B3D57ED0000001ull;
  // Key input after the type byte: JoinNonce 5 as 050000, JoinEUI reversed, DevNonce 9 as 0900 and
  // two zero pad bytes, 16 bytes in all.
  SessionKeys keys = derive_keys_11(kNwk, kApp, 0x000005, join_eui, 0x0009);
  const char* rest = "050000 010000D07ED5B370 0900 0000";
  // Type bytes 01, 03 and 04 give the three network keys under NwkKey; 02 gives the application
  // key under AppKey.
  EXPECT_EQ(keys.fnwk_s_int, to_key(ref::aes(kNwk, ref::from_hex("01" + std::string(rest)))));
  EXPECT_EQ(keys.app_s, to_key(ref::aes(kApp, ref::from_hex("02" + std::string(rest)))));
  EXPECT_EQ(keys.snwk_s_int, to_key(ref::aes(kNwk, ref::from_hex("03" + std::string(rest)))));
  EXPECT_EQ(keys.nwk_s_enc, to_key(ref::aes(kNwk, ref::from_hex("04" + std::string(rest)))));

  // Uplink MIC of an acknowledging frame: B1 carries ConfFCnt, TxDr and
  // TxCh, B0 zeros; the MIC is cmacS[0..1] | cmacF[0..1].
  const Bytes msg = ref::from_hex("80 34120126 A0 4D00 07 CAFE");
  // B1 holds ConfFCnt 0x0021 as 2100, TxDr 05, TxCh 02 and direction 00; B0 has zeros in those
  // places.
  const ref::Bytes b1 = ref::from_hex("49 2100 05 02 00 34120126 4D000000 00 0B");
  const ref::Bytes b0 = ref::from_hex("49 0000 00 00 00 34120126 4D000000 00 0B");
  ref::Bytes m1 = b1, m0 = b0;
  m1.insert(m1.end(), msg.begin(), msg.end());
  m0.insert(m0.end(), msg.begin(), msg.end());
  const ref::Bytes cs = ref::cmac(keys.snwk_s_int, m1);
  const ref::Bytes cf = ref::cmac(keys.fnwk_s_int, m0);
  // The expected value packs cmacS bytes 0 and 1 into the low 16 bits and cmacF bytes 0 and 1 into
  // the high 16 bits, so little-endian on the air it reads cmacS[0..1] | cmacF[0..1].
  EXPECT_EQ(uplink_mic(keys, msg, addr, 77, 0x0021, 5, 2),
            uint32_t(cs[0]) | uint32_t(cs[1]) << 8 | uint32_t(cf[0]) << 16 | uint32_t(cf[1]) << 24);

  // Downlink MIC of an acknowledgement: ConfFCnt in B0 under SNwkSIntKey.
  const Bytes dmsg = ref::from_hex("60 34120126 20 0300");
  // Downlink B0: ConfFCnt 77 as 4D00, two zero bytes, direction 01, DevAddr, FCnt 3, 00, and
  // length 08 for the 8-byte frame.
  ref::Bytes d0 = ref::from_hex("49 4D00 0000 01 34120126 03000000 00 08");
  d0.insert(d0.end(), dmsg.begin(), dmsg.end());
  const ref::Bytes cd = ref::cmac(keys.snwk_s_int, d0);
  // The downlink MIC is the first four CMAC bytes read little-endian, with FCnt 3 and ConfFCnt 77
  // passed in that order.
  EXPECT_EQ(downlink_mic(keys, dmsg, addr, 3, 77),
            uint32_t(cd[0]) | uint32_t(cd[1]) << 8 | uint32_t(cd[2]) << 16 | uint32_t(cd[3]) << 24);
}

TEST(Codec, RefusesFramesThatDoNotFit) {
  struct Case {
    const char* hex;
    const char* why;
  } cases[] = {
      {"", "short"},
      {"40 34120126 00 0100 AABBCC", "short"},
      {"40 34120126 05 0100 0203 AABBCCDD", "FOptsLen"},  // FOpts would run into the MIC
      {"20 34120126 00 0100 01 AABBCCDD", "not a data frame"},
  };
  // The 10-byte frame is short of the 12-byte minimum of 8 header bytes plus a 4-byte MIC;
  // FOptsLen 5 needs 8 + 5 + 4 = 17 bytes but has 14; MHDR 20 is not a data type.
  for (const Case& c : cases) {
    DataFrame d;
    std::string why;
    EXPECT_FALSE(parse_data_frame(ref::from_hex(c.hex), &d, &why)) << c.hex;
    // Each refusal must also give the expected reason text in why.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  DataFrame d;
  std::string why;
  // FOptsLen 2 fills the frame exactly (8 + 2 + 4 = 14), leaving no byte for FPort, so fport stays
  // empty.
  ASSERT_TRUE(parse_data_frame(ref::from_hex("40 34120126 02 0100 0203 AABBCCDD"), &d, &why));
  EXPECT_FALSE(d.fport);
  EXPECT_EQ(d.fopts, (Bytes{0x02, 0x03}));
}

TEST(Codec, MacCommandSplitting) {
  bool ok = false;
  // The 10 bytes hold two commands with no payload (02, 0D) and four with one byte each.
  auto up = split_mac(ref::from_hex("02 0D 03 07 10 02 20 02 0B 01"), true, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(up.size(), 6u);
  EXPECT_EQ(describe_mac(up, true),
            "LinkCheckReq,DeviceTimeReq,LinkADRAns(07),PingSlotInfoReq(02),DeviceModeInd(02),"
            "RekeyInd(01)");
  // 03 07 is complete, but DevStatusAns then needs more than the single FF left, so ok turns
  // false.
  split_mac(ref::from_hex("03 07 06 FF"), true, &ok);  // DevStatusAns cut short
  EXPECT_FALSE(ok);
  // An unknown command byte also sets ok to false.
  split_mac(ref::from_hex("7F"), true, &ok);
  EXPECT_FALSE(ok);
  // The direction flag selects the lengths: 03 takes 1 byte uplink but 4 bytes downlink, and 0D
  // takes 5 bytes downlink.
  auto down = split_mac(ref::from_hex("03 50 0700 01 0D 11223344 80"), false, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(describe_mac(down, false), "LinkADRReq(50070001),DeviceTimeAns(1122334480)");
}

// Each row ties an uplink frequency and SF/bandwidth to its data rate, and an RX1 DR offset to the
// expected RX1 and RX2.
TEST(Region, TableValues) {
  struct Case {
    RegionId id;
    uint32_t up_freq;
    uint8_t sf;
    uint32_t bw;
    uint8_t offset;
    int up_dr;
    uint32_t rx1_freq;
    uint8_t rx1_dr;
    uint32_t rx2_freq;
    uint8_t rx2_dr;
  } cases[] = {
      {RegionId::kEU868, 868500000, 7, 125000, 2, 5, 868500000, 3, 869525000, 0},
      {RegionId::kEU868, 868300000, 7, 250000, 0, 6, 868300000, 6, 869525000, 0},
      {RegionId::kEU868, 868100000, 12, 125000, 1, 0, 868100000, 0, 869525000, 0},
      {RegionId::kEU433, 433175000, 9, 125000, 0, 3, 433175000, 3, 434665000, 0},
      {RegionId::kCN779, 779700000, 10, 125000, 0, 2, 779700000, 2, 786000000, 0},
      {RegionId::kRU864, 868900000, 8, 125000, 0, 4, 868900000, 4, 869100000, 0},
      {RegionId::kIN865, 865402500, 7, 125000, 7, 5, 865402500, 5, 866550000, 2},
      {RegionId::kIN865, 865985000, 9, 125000, 7, 3, 865985000, 5, 866550000, 2},
      {RegionId::kKR920, 922300000, 12, 125000, 0, 0, 922300000, 0, 921900000, 0},
      {RegionId::kAS923_1, 923200000, 10, 125000, 6, 2, 923200000, 3, 923200000, 2},
      {RegionId::kAS923_1, 923400000, 7, 250000, 6, 6, 923400000, 5, 923200000, 2},
      {RegionId::kAS923_1, 923400000, 7, 125000, 7, 5, 923400000, 5, 923200000, 2},
      {RegionId::kAS923_2, 921400000, 8, 125000, 0, 4, 921400000, 4, 921400000, 2},
      {RegionId::kAS923_3, 916600000, 7, 125000, 0, 5, 916600000, 5, 916600000, 2},
      {RegionId::kAS923_4, 917300000, 7, 125000, 0, 5, 917300000, 5, 917300000, 2},
      {RegionId::kUS915, 902300000 + 13 * 200000, 10, 125000, 0, 0, 923300000 + 5 * 600000, 10,
       923300000, 8},
      {RegionId::kUS915, 903000000 + 7 * 1600000, 8, 500000, 2, 4, 923300000 + 7 * 600000, 12,
       923300000, 8},
      {RegionId::kUS915, 902500000, 10, 125000, 3, 0, 923900000, 8, 923300000, 8},
      {RegionId::kAU915, 915200000 + 9 * 200000, 12, 125000, 0, 0, 923300000 + 600000, 8, 923300000,
       8},
      {RegionId::kAU915, 915900000, 8, 500000, 1, 6, 923300000, 13, 923300000, 8},
      {RegionId::kLA915, 915400000, 7, 125000, 2, 5, 923900000, 11, 923300000, 8},
      {RegionId::kCN470, 470300000 + 50 * 200000, 7, 125000, 1, 5, 500300000 + 2 * 200000, 4,
       505300000, 0},
  };
  for (const Case& c : cases) {
    const Region& r = region(c.id);
    SCOPED_TRACE(r.name + " " + std::to_string(c.up_freq));
    // Every row's uplink frequency must be a channel, since rx1_freq needs its index.
    int ch = r.channel_index(c.up_freq);
    ASSERT_GE(ch, 0);
    int dr = r.uplink_dr(c.sf, c.bw);
    EXPECT_EQ(dr, c.up_dr);
    // The US915 and AU915 rows expect RX1 on downlink channel (uplink channel mod 8), e.g. channel
    // 13 gives 923300000 + 5 × 600000.
    EXPECT_EQ(r.rx1_freq(c.up_freq, ch), c.rx1_freq);
    EXPECT_EQ(r.rx1_dr(static_cast<uint8_t>(dr), c.offset), c.rx1_dr);
    EXPECT_EQ(r.rx2_freq, c.rx2_freq);
    EXPECT_EQ(r.rx2_dr, c.rx2_dr);
    // The expected RX1 rate must be a defined row of the region's rate table.
    const DataRate& d = r.dr[c.rx1_dr];
    EXPECT_TRUE(d.defined());
  }
  // The count covers every plan entry, not only distinct regions.
  EXPECT_EQ(all_regions().size(), 18u);  // eleven regions, AS923 in four plans, CN470 in five
  RegionId id;
  // Lookup ignores case, and the bare AS923 name resolves to the first plan.
  EXPECT_TRUE(region_by_name("as923", &id));
  EXPECT_EQ(id, RegionId::kAS923_1);
  EXPECT_TRUE(region_by_name("AS923-3", &id));
  EXPECT_FALSE(region_by_name("EU999", &id));
  // Beacon and ping-slot channels.
  EXPECT_EQ(region(RegionId::kEU868).beacon_frequency(128 * 5), 869525000u);
  EXPECT_EQ(region(RegionId::kEU868).beacon_size(), 17u);
  EXPECT_EQ(region(RegionId::kUS915).beacon_size(), 23u);
  EXPECT_EQ(region(RegionId::kCN470).beacon_size(), 19u);
  EXPECT_EQ(region(RegionId::kUS915).beacon_frequency(128 * 11), 923300000u + 3 * 600000);
  EXPECT_EQ(region(RegionId::kUS915).ping_frequency(5, 128 * 11), 923300000u + 0 * 600000);
  EXPECT_EQ(region(RegionId::kAS923_2).beacon_frequency(0), 921600000u);
  EXPECT_EQ(region(RegionId::kIN865).beacon_dr, 4);
}

// The four CN470 plans of 20 MHz and 26 MHz antennas: RX1 by uplink
// channel, RX2 by the join channel (or the plan's own for a device set up
// by personalisation), beacons and ping slots.
TEST(Region, Cn470Plans) {
  struct Case {
    RegionId id;
    uint32_t up;  // uplink (or join) frequency
    int ch;       // its channel, -1: not a channel of the plan
    uint32_t rx1;
    uint32_t rx2;  // after a join on `up`
  } cases[] = {
      {RegionId::kCN470_20A, 470300000, 0, 483900000, 486900000},
      {RegionId::kCN470_20A, 476500000, 31, 490100000, 486900000},
      {RegionId::kCN470_20A, 503500000, 32, 490300000, 486900000},
      {RegionId::kCN470_20A, 509700000, 63, 496500000, 486900000},
      {RegionId::kCN470_20A, 470900000, 3, 484500000, 485300000},   // join channel 0
      {RegionId::kCN470_20A, 475700000, 27, 489300000, 490100000},  // join channel 3
      {RegionId::kCN470_20A, 507300000, 51, 494100000, 494900000},  // join channel 6
      {RegionId::kCN470_20A, 508900000, 59, 495700000, 496500000},  // join channel 7
      {RegionId::kCN470_20A, 480300000, -1, 0, 0},
      {RegionId::kCN470_20B, 476900000, 0, 476900000, 498300000},
      {RegionId::kCN470_20B, 503100000, 63, 503100000, 498300000},
      {RegionId::kCN470_20B, 479900000, 15, 479900000, 478300000},  // join channel 0
      {RegionId::kCN470_20B, 499900000, 47, 499900000, 498300000},  // join channel 1
      {RegionId::kCN470_20B, 470300000, -1, 0, 0},
      {RegionId::kCN470_26A, 470300000, 0, 490100000, 492500000},
      {RegionId::kCN470_26A, 476300000, 30, 491300000, 492500000},
      {RegionId::kCN470_26A, 479700000, 47, 494700000, 492500000},
      {RegionId::kCN470_26A, 479900000, -1, 0, 0},
      {RegionId::kCN470_26B, 480300000, 0, 500100000, 502500000},
      {RegionId::kCN470_26B, 488300000, 40, 503300000, 502500000},
      {RegionId::kCN470_26B, 489700000, 47, 504700000, 502500000},
  };
  // In 20 MHz plan A, RX1 is 483900000 + channel × 200000, e.g. channel 31 gives 490100000; in
  // plan B RX1 equals the uplink frequency.
  for (const Case& c : cases) {
    const Region& r = region(c.id);
    SCOPED_TRACE(r.name + " " + std::to_string(c.up));
    EXPECT_EQ(r.channel_index(c.up), c.ch);
    if (c.ch < 0) continue;
    // In the 26 MHz plans RX1 repeats every 24 channels: 26A channel 30 gives 490100000 + (30 mod
    // 24) × 200000 = 491300000.
    EXPECT_EQ(r.rx1_freq(c.up, c.ch), c.rx1);
    // Rows without a join-channel note expect the same RX2 as a personalised device, which passes
    // 0.
    EXPECT_EQ(r.rx2_frequency(c.up), c.rx2);
    // All four plans use RX2 rate 1.
    EXPECT_EQ(r.rx2_dr, 1);
  }
  // Every join channel is an uplink channel of its plan.
  for (RegionId id :
       {RegionId::kCN470_20A, RegionId::kCN470_20B, RegionId::kCN470_26A, RegionId::kCN470_26B})
    for (uint32_t f : region(id).join_channels) EXPECT_GE(region(id).channel_index(f), 0) << f;
  // Personalised devices.
  EXPECT_EQ(region(RegionId::kCN470_20A).rx2_frequency(0), 486900000u);
  EXPECT_EQ(region(RegionId::kCN470_20B).rx2_frequency(0), 498300000u);
  // Data rates: DR6 is SF7 at 500 kHz, RX1 never below DR1.
  const Region& a = region(RegionId::kCN470_20A);
  EXPECT_EQ(a.uplink_dr(7, 500000), 6);
  EXPECT_EQ(a.downlink_dr(7, 500000), 6);
  // DR2 with offset 3 would go below DR1 and is held at 1.
  EXPECT_EQ(a.rx1_dr(2, 3), 1);
  EXPECT_EQ(a.rx1_dr(5, 1), 4);
  EXPECT_EQ(a.rx1_dr(6, 0), 6);
  EXPECT_EQ(a.rx1_dr(7, 5), 2);
  // Beacons: 20 MHz A hops over 8 downlink channels from 8 x join channel;
  // 20 MHz B has one per join channel, 26 MHz one per plan.
  EXPECT_EQ(a.beacon_frequency(128 * 3, 472500000), 486100000u);    // channel 8 + 3
  EXPECT_EQ(a.beacon_frequency(128 * 9, 0), 484100000u);            // channel 1
  EXPECT_EQ(a.ping_frequency(5, 128 * 10, 470900000), 485300000u);  // channel (5 + 10) mod 8
  const Region& b = region(RegionId::kCN470_20B);
  EXPECT_EQ(b.beacon_frequency(128 * 7, 479900000), 481500000u);
  EXPECT_EQ(b.beacon_frequency(128 * 7, 499900000), 501500000u);
  // Plan B: (3 + 40) mod 32 = 11 within the join channel's 32-channel bank, which is channel 43
  // for the second join channel and channel 11 for the first.
  EXPECT_EQ(b.ping_frequency(3, 128 * 40, 499900000), 499100000u);  // channel 32 + 11
  EXPECT_EQ(b.ping_frequency(3, 128 * 40, 479900000), 479100000u);  // channel 11
  for (RegionId id : {RegionId::kCN470_26A, RegionId::kCN470_26B}) {
    const Region& r = region(id);
    uint32_t f = id == RegionId::kCN470_26A ? 494900000u : 504900000u;
    // In the 26 MHz plans the beacon and ping frequencies come out equal even with different join
    // channels and offset 77.
    EXPECT_EQ(r.beacon_frequency(128 * 5, r.join_channels[2]), f);
    EXPECT_EQ(r.ping_frequency(77, 128 * 5, r.join_channels[4]), f);
    EXPECT_EQ(r.beacon_size(), 19u);
    EXPECT_EQ(r.beacon_dr, 2);
  }
  RegionId id;
  // Hyphenated lower-case names are accepted too.
  EXPECT_TRUE(region_by_name("cn470-26b", &id));
  EXPECT_EQ(id, RegionId::kCN470_26B);
}

TEST(Region, LoraTimeOnAir) {
  // (8 + 4.25) preamble symbols + payload symbols, as the radio datasheet gives.
  EXPECT_EQ(lora_time_on_air_us(7, 125000, 13), 46336u);     // 45.25 symbols of 1.024 ms
  // An SF12 symbol is 32768 µs; 45.25 × 32768 = 1482752.
  EXPECT_EQ(lora_time_on_air_us(12, 125000, 23), 1482752u);  // low data rate optimisation
  // An SF9 symbol is 4096 µs, so 152576 µs is 37.25 symbols.
  EXPECT_EQ(lora_time_on_air_us(9, 125000, 17, 1, 10, true, false), 152576u);  // EU868 beacon
}

}  // namespace
