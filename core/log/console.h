#pragma once

#include <cstdint>

namespace kel {
namespace util {

// The sixteen console colours of the ANSI escape table.
enum class Color : int32_t {
    Black = 0,
    Blue = 1,
    Green = 2,
    Cyan = 3,
    Red = 4,
    Magenta = 5,
    Yellow = 6,
    White = 7,
    BrightBlack = 8,
    BrightBlue = 9,
    BrightGreen = 10,
    BrightCyan = 11,
    BrightRed = 12,
    BrightMagenta = 13,
    BrightYellow = 14,
    BrightWhite = 15
};

// Writes the colour escapes of the console log line to standard output
// (through stdio, so they stay in order with the line itself). Static only;
// callable from any thread.
class Console {
public:
    Console() = delete;

    // The background's 8-byte escape, then the foreground's.
    static void set_color(Color foreground, Color background = Color::Black);
    // "\033[00000m" then "\033[22;37m".
    static void restore();
    // Whether set_color and restore write anything; on by default. A program
    // whose output is no terminal (or that honours NO_COLOR) turns it off.
    static void set_enabled(bool enabled);
    static bool is_enabled();

    // The 8-byte escape sequences of a colour (colour values 0 to 15).
    static const char* foreground_escape(Color color);
    static const char* background_escape(Color color);
};

}  // namespace util
}  // namespace kel
