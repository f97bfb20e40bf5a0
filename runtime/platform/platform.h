// The OS services layer: the only part of the runtime that talks to the
// operating system. Everything above it sees plain functions over plain
// values; nothing else includes an OS header.
//
// Text crosses this boundary as NUL-terminated UTF-8 (the native encoding
// of the host), never as the runtime's internal 1/2/4-byte units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::platform {

// Low-level throw codes raised by the page allocator (see kivsys.h).
inline constexpr uint32_t kThrowNoPages = 0x7FFFFFF7;
inline constexpr uint32_t kThrowPagesRefused = 0x7FFFFFF6;

// The C++ exception that carries a low-level throw code across frames;
// kivsys.h builds its catching frames on it. The page allocator throws it
// directly, and the frame that lands it records the code.
struct LowLevelThrow {
  uint32_t code;
};

inline constexpr size_t kPageSize = 4096;

// Process-wide initialisation, run once before memory and every datatype.
void init();

// Fresh zeroed read-write pages of at least [size] bytes (a multiple of the
// page size). Raises kThrowNoPages when the OS has none to give.
void* allocate_pages(size_t size, bool executable = false);
// Returns pages taken by allocate_pages; [size] is the size asked for.
// Raises kThrowPagesRefused when the OS refuses the release.
void free_pages(void* address, size_t size);
// Grows (or shrinks) a block of pages taken by allocate_pages from
// [old_size] to [new_size] bytes, keeping its contents; the block may move,
// and the answer is its new address. Null where the OS cannot resize in
// place or by remapping: the block is then unchanged.
void* resize_pages(void* address, size_t old_size, size_t new_size);
// Address space of [size] bytes that holds no memory until committed;
// null when none can be had.
void* reserve_pages(size_t size);
// Makes [size] bytes at [address] (page-aligned, inside a reservation)
// zeroed read-write memory. Raises kThrowNoPages when the OS refuses.
void commit_pages(void* address, size_t size);
// Hands the memory of committed pages back to the OS, keeping the address
// space reserved. Raises kThrowPagesRefused when the OS refuses.
void decommit_pages(void* address, size_t size);

// The current directory as UTF-8 (no trailing slash except for "/").
std::string get_current_dir();
bool set_current_dir(const char* path);
// Reads the whole regular file at [path] into [out]; false when it cannot
// be opened or read.
bool read_whole_file(const char* path, std::vector<uint8_t>& out);

// Copies the value of [name] into [buffer] (NUL-terminated) and answers its
// length in bytes. When [buffer] is null or [size] too small, answers the
// size needed including the terminator. Answers 0 when the variable does not
// exist.
size_t get_env(const char* name, char* buffer, size_t size);
bool set_env(const char* name, const char* value);

// Milliseconds that sleep(seconds) suspends the thread for: at least one,
// the product truncated toward zero, and one for NaN.
uint32_t sleep_millis(double seconds);
void sleep(double seconds);

// Time of day in seconds since midnight UTC; whole seconds unless [precise].
double get_time(bool precise);

// A broken-down calendar instant, as the clock reports it.
struct CivilTime {
  int year, month, day;          // 1-based month and day
  int hour, minute, second;
  int64_t nanoseconds;           // within the second
  int offset_minutes;            // local zone, minutes east of UTC
};
CivilTime now_civil(bool utc);

// Today's packed date: year << 17 | month << 12 | day << 7 | zone.
uint32_t get_date(bool utc);
// Packs a zone offset (minutes east of UTC) into the 7 zone bits: bit 6 the
// sign (1 = west), bits 2-5 whole hours, bits 0-1 quarter hours.
uint32_t pack_zone(int offset_minutes);
uint32_t pack_date(int year, int month, int day, int offset_minutes);
// Seconds since midnight for a time of day with sub-second [nanoseconds];
// whole seconds unless [precise]. The sub-second part keeps 100 ns ticks.
double seconds_of_day(int hour, int minute, int second, int64_t nanoseconds, bool precise);

// There is no console to attach on this host: both report failure.
bool open_console();
void close_console();

// Standard output as the console output layer sees it.
bool stdout_is_terminal();
// Writes all [n] bytes to standard output (or standard error), retrying
// short writes; answers false when the output refused them (closed pipe,
// full disk). The low-level output layer ignores the answer.
bool write_stdout(const void* bytes, size_t n);
bool write_stderr(const void* bytes, size_t n);

// Threads: thin wrappers; the runtime itself runs on one thread.
using ThreadRoutine = void* (*)(void*);
using ThreadHandle = uintptr_t;
ThreadHandle thread_start(ThreadRoutine routine, void* argument, size_t stack_size);
void thread_close(ThreadHandle handle);
// 1 when the thread ended (its result stored in [result] when given), 0 on
// time-out, -1 when the wait fails. A negative time-out waits for ever.
int thread_wait(ThreadHandle handle, int64_t timeout_ms, void** result);
uint64_t thread_id();
void yield();

// Runs [routine] on a fresh thread with a [stack_size]-byte stack and waits
// for it; answers false (having run nothing) when no such thread can be had.
bool run_on_stack(void (*routine)(void*), void* argument, size_t stack_size);

// Fault reporting. The handler is called on an alternate stack with the
// runtime-error code the signal maps to and the faulting address; it must
// not return. SIGINT calls it with code 0.
using FaultHandler = void (*)(int code, uintptr_t address);
void install_fault_handlers(FaultHandler handler);
// Maps a signal and its si_code to a runtime-error code (99 for unknown).
// [stack_overflow] tells that the fault address lies in a stack guard zone.
int fault_code(int signal, int si_code, bool stack_overflow);
// Resets the floating-point environment: round to nearest, every exception
// masked, so faults give infinities and NaN.
void reset_fpu();

// The bounds of the calling thread's stack: [*low, *high).
void stack_bounds(uintptr_t* low, uintptr_t* high);

// Four bytes from the OS's cryptographic random source.
uint32_t secure_random32();

[[noreturn]] void exit_process(int status);

}  // namespace kiv::platform
