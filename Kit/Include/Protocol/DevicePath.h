// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_DEVICE_PATH_PROTOCOL (UEFI Specification 10.2, 10.3): a device path is
// a packed sequence of nodes, each a 4-byte header and its data, ended by an
// end node. Only the nodes the kit builds are defined.
#pragma once

#include <Uefi/UefiBaseType.h>

inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2]; // of the whole node, header included, little-endian
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1,
              "a device path node's header is 4 unaligned bytes");

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// A file path media node (10.3.5.4) is its header and then PathName, a
// NUL-terminated UCS-2 string, at any alignment.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR16 PathName[];
};
constexpr UINTN SIZE_OF_FILEPATH_DEVICE_PATH = 4;

constexpr UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL &Node) {
  return static_cast<UINTN>(Node.Length[0]) | static_cast<UINTN>(Node.Length[1]) << 8;
}

constexpr bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL &Node) {
  return Node.Type == END_DEVICE_PATH_TYPE && Node.SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
