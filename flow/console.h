// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// The operator's console. print_text formats here; the other operations are the platform
// backend's (Linux terminal, Windows console, or the tests' fake console).

// Writes a text at the cursor. The format is literal text with "%d" for the value and a lone
// "%" at the very end written as itself ("Load: %d %" with 37 gives "Load: 37 %").
void print_text(const char* format);
void print_text(const char* format, int value);

// What read_key returns when no keyboard can be read (no terminal, or it went away).
inline constexpr int no_keyboard = -1;

// Takes the console over for the run: keys arrive without echo and without Enter, and
// Ctrl+C is a key like any other. Earlier key presses stay queued.
void console_open();
// Gives the console back exactly as console_open found it.
void console_close();

// Writes raw text to standard output at once, with nothing held back.
void console_write(const char* text, std::size_t length);
// Waits for the next key press that produces a character and returns it (0..255), passing
// over cursor and function keys; no_keyboard when there is nothing to read keys from.
int read_key();
// True when a key press (a character, cursor, editing or function key) waits to be read.
// Does not take it.
bool key_pending();
// Blocks until key_pending would report a press, without taking it. Returns at once when
// there is no keyboard.
void wait_for_key_press();
// Moves the cursor to column 1 of its row; writes and erases nothing on the console. When
// standard output is a file or a pipe, a carriage return goes into it instead.
void return_to_line_start();
