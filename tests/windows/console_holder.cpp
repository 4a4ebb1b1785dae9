// SPDX-License-Identifier: MIT
// Holds a console of its own open (it is started with one) until its standard input reaches
// its end, so that the tests can prepare the console before the program under test starts
// in it.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(input, &byte, 1, &got, nullptr) && got > 0) {
    }
    return 0;
}
