// The exchange between the jq engine and its helper process, over one
// stream socket: frames of a 4-byte little-endian length, then that many
// bytes. Every request gets one reply frame. Known to `jq_filter` and to
// the helper's main only.
//
//   compile: 'c' PROGRAM                        → 'k', or 'c' MESSAGE
//   run:     'r' BOUND(8) LENGTH(4) PROGRAM VALUE → 'v' JSON, 'c' MESSAGE,
//                                                  'e' MESSAGE, 'o' or 'm'
//
// BOUND and LENGTH are little-endian; VALUE is JSON text. After 'm' the
// helper has ended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvirune::jq_protocol {

inline constexpr std::size_t kHeaderBytes = 4;
// Past this a frame is refused: a value's 16 MiB, a program, room to spare.
inline constexpr std::uint32_t kMaxFrameBytes = 64U << 20U;

inline constexpr char kCompile = 'c';
inline constexpr char kRun = 'r';

inline constexpr char kCompiled = 'k';
inline constexpr char kValue = 'v';
inline constexpr char kCompileError = 'c';
inline constexpr char kRuntimeError = 'e';
inline constexpr char kOutputTooLarge = 'o';
inline constexpr char kOutOfMemory = 'm';

// `value`'s `width` bytes, least significant first, appended to `out`.
inline void put_number(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
    }
}

// The number `put_number` wrote in the first `width` bytes of `bytes`.
inline std::uint64_t get_number(std::string_view bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i) {
        value = (value << 8U) | static_cast<unsigned char>(bytes[i - 1]);
    }
    return value;
}

// A frame's header and tag, to which its text is appended.
inline std::string frame_start(char tag, std::size_t text_bytes) {
    std::string frame;
    frame.reserve(kHeaderBytes + 1 + text_bytes);
    put_number(frame, 1 + text_bytes, kHeaderBytes);
    frame.push_back(tag);
    return frame;
}

}  // namespace talvirune::jq_protocol
