// SPDX-License-Identifier: MIT
// The console on Windows: text goes to standard output; keys come from the console's input
// buffer (CONIN$), never from standard input, so piped or redirected input is not read.
// Key presses are looked at as console input records: a pending test peeks without taking,
// and only key-down records of character, cursor, editing and function keys count.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>

#include "flow/console.h"

namespace {

// As the process starts them: console_open, once per process, takes them from here.
HANDLE keyboard = INVALID_HANDLE_VALUE;  // the console's input buffer, or none
HANDLE screen = INVALID_HANDLE_VALUE;    // the console's active screen buffer, or none
DWORD keyboard_mode_found = 0;           // the input mode to give back
bool output_is_console = true;           // standard output is the console, not a file or a pipe
bool keyboard_failed = false;            // reading it failed: no more keys will come

// A press that the console reported with a repeat count above 1 stands for several presses;
// read_key hands out the first and keeps the rest here.
std::uint8_t repeated_character = 0;
WORD repeats_left = 0;

// Where the console has it on, cursor and function keys arrive as escape sequences of
// character records (ESC [ A for Up); while the updater runs they come as the keys they are.
// Older SDK headers lack the constant.
constexpr DWORD virtual_terminal_input = 0x0200;

// Records looked at in one go while searching the buffer.
INPUT_RECORD peeked[64];

bool keyboard_usable()
{
    return keyboard != INVALID_HANDLE_VALUE && !keyboard_failed;
}

bool is_cursor_editing_or_function_key(WORD virtual_key)
{
    return (virtual_key >= VK_PRIOR && virtual_key <= VK_DOWN)  // Page Up/Down, End, Home, arrows
           || virtual_key == VK_INSERT || virtual_key == VK_DELETE || (virtual_key >= VK_F1 && virtual_key <= VK_F12);
}

bool is_press(const INPUT_RECORD& record)
{
    return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown;
}

bool is_character_press(const INPUT_RECORD& record)
{
    return is_press(record) && record.Event.KeyEvent.uChar.AsciiChar != 0;
}

// A press that key_pending counts: Shift, Ctrl, Alt and the lock keys alone do not.
bool counts_as_press(const INPUT_RECORD& record)
{
    return is_character_press(record) ||
           (is_press(record) && is_cursor_editing_or_function_key(record.Event.KeyEvent.wVirtualKeyCode));
}

// Takes count records from the front of the input buffer; false when reading it failed.
bool drop_records(DWORD count)
{
    while (count > 0) {
        DWORD taken = 0;
        const DWORD want = count < sizeof peeked / sizeof peeked[0] ? count : sizeof peeked / sizeof peeked[0];
        if (!ReadConsoleInputA(keyboard, peeked, want, &taken) || taken == 0) {
            keyboard_failed = true;
            break;
        }
        count -= taken;
    }
    return !keyboard_failed;
}

void close_handle(HANDLE& handle)
{
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

HANDLE open_console_buffer(const char* name)
{
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

}  // namespace

void console_open()
{
    keyboard = open_console_buffer("CONIN$");
    if (keyboard != INVALID_HANDLE_VALUE && !GetConsoleMode(keyboard, &keyboard_mode_found)) {
        close_handle(keyboard);  // not a console after all
    }
    if (keyboard_usable()) {
        // Ctrl+C arrives as a key press instead of ending the process, and cursor and function
        // keys as key records. Keys typed before the start stay in the buffer.
        constexpr DWORD taken_over = ENABLE_PROCESSED_INPUT | virtual_terminal_input;
        SetConsoleMode(keyboard, keyboard_mode_found & ~taken_over);
    }
    DWORD output_mode = 0;
    output_is_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &output_mode) != 0;
    screen = open_console_buffer("CONOUT$");
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen != INVALID_HANDLE_VALUE && !GetConsoleScreenBufferInfo(screen, &info)) {
        close_handle(screen);
    }
}

void console_close()
{
    if (keyboard != INVALID_HANDLE_VALUE) {
        SetConsoleMode(keyboard, keyboard_mode_found);
    }
    close_handle(keyboard);
    close_handle(screen);
}

void console_write(const char* text, std::size_t length)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return;
    }
    while (length > 0) {
        DWORD done = 0;
        const DWORD chunk = length < 0x10000u ? static_cast<DWORD>(length) : 0x10000u;
        if (!WriteFile(out, text, chunk, &done, nullptr) || done == 0) {
            return;  // a failed console write goes unnoticed
        }
        text += done;
        length -= done;
    }
}

int read_key()
{
    if (repeats_left > 0) {
        --repeats_left;
        return repeated_character;
    }
    while (keyboard_usable()) {
        INPUT_RECORD record{};
        DWORD taken = 0;
        // Blocks until the console has a record.
        if (!ReadConsoleInputA(keyboard, &record, 1, &taken) || taken == 0) {
            keyboard_failed = true;
            return no_keyboard;
        }
        if (is_character_press(record)) {
            const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
            repeated_character = static_cast<std::uint8_t>(key.uChar.AsciiChar);
            repeats_left = key.wRepeatCount > 1 ? static_cast<WORD>(key.wRepeatCount - 1) : 0;
            return repeated_character;
        }
    }
    return no_keyboard;
}

bool key_pending()
{
    if (repeats_left != 0) {
        return true;
    }
    // Records in front of the first press that counts (releases, modifier keys alone, mouse,
    // focus and size events) are taken out of the buffer; the press itself stays.
    while (keyboard_usable()) {
        DWORD seen = 0;
        if (!PeekConsoleInputA(keyboard, peeked, sizeof peeked / sizeof peeked[0], &seen)) {
            keyboard_failed = true;
            break;
        }
        if (seen == 0) {
            break;
        }
        DWORD first = 0;
        while (first < seen && !counts_as_press(peeked[first])) {
            ++first;
        }
        if (!drop_records(first)) {
            break;
        }
        if (first < seen) {
            return true;
        }
    }
    return false;
}

void wait_for_key_press()
{
    while (!key_pending()) {
        // The input handle is signalled while the buffer holds any record; key_pending has
        // just emptied it of records that are not presses, so this blocks until a new one.
        if (!keyboard_usable() || WaitForSingleObject(keyboard, INFINITE) != WAIT_OBJECT_0) {
            return;
        }
    }
}

void return_to_line_start()
{
    // Into a file or a pipe the move is a carriage return in the stream itself, so that a log
    // replays the progress line in place; on the console it moves the console's cursor.
    if (!output_is_console) {
        console_write("\r", 1);
        return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(screen, &info)) {
        SetConsoleCursorPosition(screen, COORD{0, info.dwCursorPosition.Y});
    }
}
