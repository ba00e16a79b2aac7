// A load result (scene model, error and notes) in a compact binary form, for
// handing an imported scene from the child process that read it to the host
// (scene_loader.cpp). Sender and receiver are the same program on the same
// machine, so numbers are in the machine's own byte order; the receiver still
// checks every length against the bytes it holds and every kind against its
// range, because the child that sent them ran third-party parsers.
//
// Layout: a header (magic "MSCW", version, total size), then the result:
// success flag, error text, notes, and on success the scene. Strings are a
// 32-bit length and their bytes (wide strings: 32-bit code units); arrays a
// 32-bit count and their elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/scene_loader.h"

namespace host::wire {

inline constexpr size_t kHeaderBytes = 16;

// The size of the encoded result, header included.
uint64_t EncodedSize(const LoadResult& result);

// Streams the encoded result to `write(data, size)` in pieces of up to 64 KiB;
// `write` returns false to stop (the receiver is gone). Returns false when a
// write failed.
bool Encode(const LoadResult& result, const std::function<bool(const void*, size_t)>& write);

// The total size a header states, or nothing when it is not a header of
// this form. `header` holds kHeaderBytes bytes.
std::optional<uint64_t> SizeFromHeader(std::string_view header);

// Decodes a whole message (header included). On a malformed message returns
// nothing and sets `error` to what is wrong. The scene is not validated here.
std::optional<LoadResult> Decode(std::string_view message, std::string& error);

}  // namespace host::wire
