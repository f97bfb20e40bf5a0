// event!: one user or system action reported to scripts by the window
// backend, or a synthetic one made by `make event!`.
//
// An event cell: header (type id 54, with kEventHoldsBlock marking a
// synthetic event), data1 the event type code (1..38), data2 and data3 as
// below.
// - data3: the flag bits (bits 22-31) and the key: a character's code
//   point in bits 0-20, or kKeyWordBit and the code of a key word (page-up,
//   left, F1 ...). A native event of another type keeps a small argument
//   in bits 0-15.
// - data2 of a synthetic event: the node of a 4-cell block [face window
//   offset picked], or 0 when none of them was given.
// - data2 of a native event: the serial number of the backend's snapshot
//   of the native event. The snapshot lives while the event is dispatched;
//   a field that needs it answers none afterwards.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::event {

// The event type codes.
enum Type : uint32_t {
  kDown = 1, kUp, kMidDown, kMidUp, kAltDown, kAltUp, kAuxDown, kAuxUp, kClick, kDblClick, kWheel, kOver,
  kKey, kKeyDown, kKeyUp, kIme, kFocus, kUnfocus, kEnter, kZoom, kPan, kRotate, kTwoTap, kPressTap, kSelect,
  kChange, kMenu, kClose, kMove, kResize, kMoving, kResizing, kTime, kDrawing, kScroll, kMinimize, kMaximize,
  kRestore
};
inline constexpr uint32_t kTypeCount = 38;

// The flag bits of data3.
inline constexpr uint32_t kControl = 0x10000000u;
inline constexpr uint32_t kShift = 0x20000000u;
inline constexpr uint32_t kAlt = 0x40000000u;
inline constexpr uint32_t kCommand = 0x80000000u;
inline constexpr uint32_t kAway = 0x04000000u;
inline constexpr uint32_t kButtonDown = 0x02000000u;
inline constexpr uint32_t kMidButtonDown = 0x01000000u;
inline constexpr uint32_t kAltButtonDown = 0x00800000u;
inline constexpr uint32_t kAuxButtonDown = 0x00400000u;
inline constexpr uint32_t kFlagMask = 0xFFC00000u;
// The key is a key word, its code in the low bits.
inline constexpr uint32_t kKeyWordBit = 0x00200000u;
inline constexpr uint32_t kCodePointMask = 0x001FFFFFu;

// The key words, by code.
enum KeyWord : uint32_t {
  kPageUpKey = 1, kPageDownKey, kEndKey, kHomeKey, kLeftKey, kUpKey, kRightKey, kDownKey, kInsertKey, kDeleteKey,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
  kLeftShift, kRightShift, kLeftControl, kRightControl, kCapsLock, kNumLock, kLeftAlt, kRightAlt,
  kLeftCommand, kRightCommand, kScrollLock, kPause
};

// The fields, by 1-based index.
enum Field : int {
  kFieldType = 1, kFieldFace, kFieldWindow, kFieldOffset, kFieldKey, kFieldPicked, kFieldFlags, kFieldAway,
  kFieldDown, kFieldMidDown, kFieldAltDown, kFieldAuxDown, kFieldCtrl, kFieldShift, kFieldOrientation
};
inline constexpr int kFieldCount = 15;

// The word of type [code] (1..38).
const char* type_name(uint32_t code);
// The code of an event type word (any word kind, case-insensitive), or 0.
uint32_t type_code(const Cell& word);
// The name of key word [code], or null.
const char* key_name(uint32_t code);

inline bool synthetic(const Cell& ev) { return (ev.header & kEventHoldsBlock) != 0; }
// A native event of [type] whose snapshot has serial number [serial].
inline Cell make_native(uint32_t type, uint32_t serial, uint32_t bits) { return Cell{T_event, type, serial, bits}; }

// Answered by the window backend: the value of [field] (face, window,
// offset, key, picked or orientation) of the native event [ev] from its
// snapshot, in *out. Answers false when the snapshot is gone (the event's
// dispatch has ended) or does not give the field. Does not collect.
bool native_field(const Cell& ev, int field, Cell* out) __attribute__((weak));

}  // namespace kiv::event
