// The members of an image's `api` object, as a user program sees them.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_objects.h"

// The classes of the members an image may lack (declared by api_objects.h
// only where the image has them).
class ZEMBle;
class ZEMLorawan;
class ZEMLoraP2P;
class ZEMNfc;

namespace apitest {

// The names of the members `api` has, in the order they lie in the object
// (the order they are declared and built in); each of the class the user
// API gives it. (A template: the members an image lacks are not looked up.)
template <class Api>
std::vector<std::string> members_of(const Api &a) {
  std::vector<std::pair<uintptr_t, std::string>> found;
  const auto note = [&](const auto &member, const char *name) {
    found.emplace_back(reinterpret_cast<uintptr_t>(&member), name);
  };
  static_assert(std::is_same_v<decltype(a.system), ZEMSystem>);
  note(a.system, "system");
  if constexpr (requires { a.ble; }) {
    static_assert(std::is_same_v<decltype(a.ble), ZEMBle>);
    note(a.ble, "ble");
  }
  if constexpr (requires { a.lorawan; }) {
    static_assert(std::is_same_v<decltype(a.lorawan), ZEMLorawan>);
    note(a.lorawan, "lorawan");
  }
  if constexpr (requires { a.lora; }) {
    static_assert(std::is_same_v<decltype(a.lora), ZEMLoraP2P>);
    note(a.lora, "lora");
  }
  if constexpr (requires { a.nfc; }) {
    static_assert(std::is_same_v<decltype(a.nfc), ZEMNfc>);
    note(a.nfc, "nfc");
  }
  static_assert(std::is_same_v<decltype(a.apiMode), ZEMProtocol>);
  note(a.apiMode, "apiMode");
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (const auto &f : found) {
    names.push_back(f.second);
  }
  return names;
}

}  // namespace apitest
